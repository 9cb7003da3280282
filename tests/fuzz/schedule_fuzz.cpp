// Any bytes: the schedule text either refuses with a message or parses, and
// what parses comes due strictly after the reference, on second 0, at a local
// time its sets allow, and within three days of the reference exactly when
// and where the C library's local time says it should. The first 8 bytes pick
// the reference and the zone; the rest is the schedule text.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "schedule/match_schedule.h"
#include "schedule/next_activation.h"
#include "schedule/time_zone.h"
#include "tests/schedule/system_next.h"

namespace {

using namespace orbilet;
using std::chrono::seconds;

const char* const zoneNames[16] = {"America/New_York",    "Europe/Berlin",  "America/Sao_Paulo", "Asia/Beirut",
                                   "Australia/Lord_Howe", "Pacific/Apia",   "Europe/Moscow",     "UTC",
                                   "Pacific/Chatham",     "Asia/Tehran",    "America/St_Johns",  "Africa/Casablanca",
                                   "Antarctica/Troll",    "America/Havana", "Asia/Kathmandu",    "Europe/Dublin"};

const ZonePtr* zones() {
  static ZonePtr list[16];
  static bool made = false;
  if (!made) {
    const char* const* names = zoneNames;
    for (int i = 0; i < 16; ++i) {
      auto zone = lookupZone(names[i]);
      if (!zone) std::abort();
      list[i] = *zone;
    }
    made = true;
  }
  return list;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t pick = 0;
  for (int i = 0; i < 8; ++i) pick = pick << 8 | data[i];
  const std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);

  auto schedule = parseSchedule(text);
  if (!schedule) {
    check(!schedule.error().text().empty(), "a refusal without a message");
    return 0;
  }
  const TimeZone& zone = *zones()[pick & 15];
  // References from 1900 to 2100, on whole seconds or not.
  const long long span = 6311433600LL;
  const long long t = -2208988800LL + static_cast<long long>((pick >> 4) % static_cast<std::uint64_t>(span));
  const Instant reference = std::chrono::sys_seconds(seconds(t)) +
                            std::chrono::nanoseconds((pick >> 40) & 1 ? static_cast<long long>(pick >> 41) : 0);
  const auto next = nextActivation(*schedule, reference, zone);

  // The local dates of three days after the reference, read by the C library.
  check(testing_support::useOsZone(zoneNames[pick & 15]), "TZ not taken");
  const auto system = testing_support::systemNext(*schedule, reference, 3);
  const long long complete = t + 3 * 86400 - 26 * 3600;  // the system's answer is the first before this
  const auto got =
      next ? std::optional<long long>(std::chrono::floor<seconds>(*next).time_since_epoch().count()) : std::nullopt;
  if ((system && *system < complete) || (got && *got < complete)) check(got == system, "not what the system reads");
  if (system) check(got && *got <= *system, "a later activation than the system reads");
  if (!next) return 0;
  check(*next > reference, "not after the reference");
  const auto whole = std::chrono::floor<seconds>(*next);
  check(whole == *next, "not on a whole second");
  const auto local = whole + zone.periodAt(whole).offset;
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day date{day};
  const long long secs = (local - day).count();
  auto has = [](std::uint64_t set, unsigned v) { return (set >> v) & 1; };
  const MatchSchedule& s = *schedule;
  check(secs % 60 == 0, "not on second 0");
  check(has(s.minuteSet, unsigned(secs / 60 % 60)), "minute not in the set");
  check(has(s.hourSet, unsigned(secs / 3600)), "hour not in the set");
  check(has(s.monthSet, unsigned(date.month())), "month not in the set");
  const bool dayMatches = has(s.monthDaySet, unsigned(date.day()));
  const bool weekdayMatches = has(s.weekdaySet, std::chrono::weekday{day}.c_encoding());
  const bool starred = ((s.monthDaySet | s.weekdaySet) & starFlag) != 0;
  check(starred ? dayMatches && weekdayMatches : dayMatches || weekdayMatches, "day not allowed");
  return 0;
}
