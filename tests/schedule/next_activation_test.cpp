#include "schedule/next_activation.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>

#include "tests/schedule/activation_testing.h"
#include "tests/schedule/zone_testing.h"

namespace orbilet {
namespace {

using namespace std::chrono_literals;
using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;
using testing::ActivationCase;
using testing::at;
using testing::localText;
using testing::testSchedule;

const TimeZone& zoneNamed(const std::string& name) {
  static std::map<std::string, ZonePtr> zones;
  ZonePtr& zone = zones[name];
  if (!zone) zone = name == "UTC" ? utcZone() : testing::tzDataZone(name);
  return *zone;
}

void runCases(const std::vector<ActivationCase>& cases) {
  for (const auto& c : cases) testing::expectActivations(c, zoneNamed(c.zone));
}

TEST(NextActivation, StrictlyAfterTheReferenceOnAWholeSecond) {
  const auto utc = utcZone();
  const MatchSchedule everyMinute = testSchedule("* * * * *");
  const Instant t1015 = at(2025, 6, 1, 10, 15, 0, 0s);
  EXPECT_EQ(nextActivation(everyMinute, t1015, *utc), t1015 + 1min);
  EXPECT_EQ(nextActivation(everyMinute, t1015 - 1ms, *utc), t1015);
  EXPECT_EQ(nextActivation(everyMinute, t1015 + 1ms, *utc), t1015 + 1min);
  EXPECT_EQ(nextActivation(testSchedule("15 10 * * *"), t1015, *utc), t1015 + days(1));
}

TEST(NextActivation, CalendarCases) {
  runCases({
      {"UTC", "0 0 31 * *", {2025, 3, 31, 12, 0, 0, 0s},
       {{2025, 5, 31, 0, 0, 0, 0s}, {2025, 7, 31, 0, 0, 0, 0s}, {2025, 8, 31, 0, 0, 0, 0s}, {2025, 10, 31, 0, 0, 0, 0s}}},
      {"UTC", "0 0 29 2 *", {2024, 3, 1, 0, 0, 0, 0s}, {{2028, 2, 29, 0, 0, 0, 0s}}},
      {"UTC", "0 0 29 2 *", {2096, 3, 1, 0, 0, 0, 0s}, {}},
      {"UTC", "0 0 29 2 *", {2097, 1, 1, 0, 0, 0, 0s}, {}},
      {"UTC", "0 0 29 2 *", {2097, 12, 31, 23, 59, 59, 0s}, {}},
      {"UTC", "0 0 30 2 *", {2025, 1, 1, 0, 0, 0, 0s}, {}},
      {"UTC", "0 0 , * *", {2025, 1, 1, 0, 0, 0, 0s}, {}},
      {"UTC", ", * * * *", {2025, 1, 1, 0, 0, 0, 0s}, {}},
      {"UTC", "0 0 1 1 *", {2025, 1, 1, 0, 0, 0, 0s}, {{2026, 1, 1, 0, 0, 0, 0s}}},
      {"UTC", "59 23 31 12 *", {2025, 12, 31, 23, 59, 0, 0s}, {{2026, 12, 31, 23, 59, 0, 0s}}},
      // Horizon: the end of the fifth year after that of the first candidate.
      {"UTC", "0 0 1 1 *", {2030, 12, 31, 23, 59, 59, 0s}, {{2031, 1, 1, 0, 0, 0, 0s}}},
      {"UTC", "0 0 13 1 5", {2025, 12, 31, 0, 0, 0, 0s}, {{2026, 1, 2, 0, 0, 0, 0s}}},
      {"UTC", "0 0 31 4,6,9,11 *", {2025, 1, 1, 0, 0, 0, 0s}, {}},
      {"UTC", "0 0 29 2 1", {2025, 1, 1, 0, 0, 0, 0s}, {{2025, 2, 3, 0, 0, 0, 0s}}},
      {"UTC", "0 0 29 2 *", {2023, 3, 1, 0, 0, 0, 0s}, {{2024, 2, 29, 0, 0, 0, 0s}, {2028, 2, 29, 0, 0, 0, 0s}}},
      {"UTC", "0 12 * * *", {2262, 4, 11, 12, 0, 0, 0s}, {}},  // past the last nanosecond instant
  });
}

// Over January and February 2025, the days on which a midnight schedule comes due.
TEST(NextActivation, DayRule) {
  using Rule = std::function<bool(unsigned day, unsigned weekday)>;
  const struct {
    const char* schedule;
    Rule due;
  } cases[] = {
      {"0 0 13 * 5", [](unsigned d, unsigned w) { return d == 13 || w == 5; }},
      {"0 0 13 * *", [](unsigned d, unsigned) { return d == 13; }},
      {"0 0 * * 5", [](unsigned, unsigned w) { return w == 5; }},
      {"0 0 ? * 1", [](unsigned, unsigned w) { return w == 1; }},
      {"0 0 1-31 * 5", [](unsigned, unsigned) { return true; }},
      {"0 0 */2 * 5", [](unsigned d, unsigned w) { return d % 2 == 1 || w == 5; }},
      {"0 0 , * 1", [](unsigned, unsigned w) { return w == 1; }},
      {"0 0 1-7 * 0", [](unsigned d, unsigned w) { return d <= 7 || w == 0; }},
      {"0 0 1-7 * *", [](unsigned d, unsigned) { return d <= 7; }},
      {"0 0 */1 * 1-2", [](unsigned, unsigned w) { return w == 1 || w == 2; }},
      {"0 0 */7 * */3", [](unsigned d, unsigned w) { return d % 7 == 1 || w % 3 == 0; }},
  };
  const auto utc = utcZone();
  for (const auto& c : cases) {
    std::string expected, got;
    for (sys_days d = sys_days{2025y / 1 / 1}; d < sys_days{2025y / 3 / 1}; d += days(1)) {
      const std::chrono::year_month_day date{d};
      if (c.due(unsigned(date.day()), std::chrono::weekday{d}.c_encoding())) expected += localText(d, *utc) + "\n";
    }
    const MatchSchedule s = testSchedule(c.schedule);
    for (auto t = nextActivation(s, at(2024, 12, 31, 23, 59, 59, 0s), *utc); t && *t < sys_days{2025y / 3 / 1};
         t = nextActivation(s, *t, *utc)) {
      got += localText(*t, *utc) + "\n";
    }
    EXPECT_EQ(got, expected) << c.schedule;
  }
}

TEST(NextActivation, NewYorkAndBerlinOffsetChanges) {
  runCases(testing::newYorkAndBerlinCases());
  for (const auto& c : testing::newYorkAndBerlinCounts()) {
    EXPECT_EQ(testing::countActivations("0 * * * *", zoneNamed(c.zone), c.dayStart.instant(), c.nextDayStart.instant()),
              c.count)
        << c.zone << " from " << localText(c.dayStart.instant(), zoneNamed(c.zone));
  }
}

TEST(NextActivation, MidnightOffsetChanges) {
  runCases({
      // Sao Paulo, 2018-11-04 (a Sunday): midnight missing, UTC-3 to UTC-2.
      {"America/Sao_Paulo", "0 0 * * *", {2018, 11, 3, 12, 0, 0, -3h}, {{2018, 11, 5, 0, 0, 0, -2h}}},
      {"America/Sao_Paulo", "0 9 * * 0", {2018, 11, 3, 12, 0, 0, -3h}, {{2018, 11, 4, 9, 0, 0, -2h}}},
      {"America/Sao_Paulo", "0 9 * * 0", {2018, 10, 31, 12, 0, 0, -3h}, {{2018, 11, 4, 9, 0, 0, -2h}}},
      // Beirut, Sunday 2025-03-30: midnight missing, UTC+2 to UTC+3.
      {"Asia/Beirut", "0 9 * * 0", {2025, 3, 26, 12, 0, 0, 2h}, {{2025, 4, 6, 9, 0, 0, 3h}}},
      {"Asia/Beirut", "0 9 * * 0", {2025, 3, 29, 23, 30, 0, 2h}, {{2025, 4, 6, 9, 0, 0, 3h}}},
      {"Asia/Beirut", "0 9 * * 0", {2025, 3, 30, 2, 0, 0, 3h}, {{2025, 3, 30, 9, 0, 0, 3h}}},
      {"Asia/Beirut", "0 9 * * *", {2025, 3, 29, 12, 0, 0, 2h}, {{2025, 3, 30, 9, 0, 0, 3h}}},
      {"Asia/Beirut", "0 0 * * *", {2025, 3, 29, 12, 0, 0, 2h}, {{2025, 3, 31, 0, 0, 0, 3h}}},
      // Beirut, 2025-10-26: back at midnight, UTC+3 to UTC+2.
      {"Asia/Beirut", "30 23 * * *", {2025, 10, 25, 12, 0, 0, 3h},
       {{2025, 10, 25, 23, 30, 0, 3h}, {2025, 10, 25, 23, 30, 0, 2h}, {2025, 10, 26, 23, 30, 0, 2h}}},
  });
}

// Two faults of the search next to offset changes are mended: a result must
// fit the schedule, and a day step must move forward.
TEST(NextActivation, Mends) {
  runCases({
      // Hour steps cross the missing midnight into Sunday: not 30 March 01:00.
      {"Asia/Beirut", "0 1 * * 6", {2025, 3, 29, 12, 0, 0, 2h}, {{2025, 4, 5, 1, 0, 0, 3h}}},
      // Minute steps cross the 30-minute change: not 02:30.
      {"Australia/Lord_Howe", "30 1 * * *", {2025, 10, 5, 1, 58, 30, 10h + 30min}, {{2025, 10, 6, 1, 30, 0, 11h}}},
      // Day steps cross the missing 1981-04-01 00:00 without a restart: not 8 April.
      {"Europe/Moscow", "0 0 * 3 3", {1981, 3, 25, 12, 0, 0, 3h}, {{1982, 3, 3, 0, 0, 0, 3h}}},
      // 2011-12-30 never happened in Apia: the day step from the 29th goes on to the 31st.
      {"Pacific/Apia", "0 0 31 * *", {2011, 12, 28, 0, 0, 0, -10h}, {{2011, 12, 31, 0, 0, 0, 14h}}},
      {"Pacific/Apia", "0 0 * * *", {2011, 12, 29, 0, 0, 0, -10h}, {{2011, 12, 31, 0, 0, 0, 14h}}},
  });
}

// ---- The search step by step, with no shortcut, as a check of the fast one.

struct LiteralSearch {
  const MatchSchedule& s;
  const TimeZone& zone;

  struct Fields {
    int year, month, day, hour, minute, second, weekday;
  };
  Fields read(sys_seconds t) const {
    const auto local = t + zone.periodAt(t).offset;
    const auto d = std::chrono::floor<days>(local);
    const std::chrono::year_month_day date{d};
    const long long x = (local - d).count();
    return {int(date.year()), int(unsigned(date.month())), int(unsigned(date.day())), int(x / 3600),
            int(x / 60 % 60), int(x % 60), int(std::chrono::weekday{d}.c_encoding())};
  }
  sys_seconds build(int y, int mo, int d, int h, int mi, int sec) const {
    const int index = y * 12 + mo - 1;
    const sys_seconds local = sys_days{std::chrono::year{index / 12} / std::chrono::month(unsigned(index % 12 + 1)) / 1} +
                              days(d - 1) + std::chrono::hours(h) + std::chrono::minutes(mi) + seconds(sec);
    const ZonePeriod p = zone.periodAt(local);
    if (p.offset == 0s) return local;
    const sys_seconds u = local - p.offset;
    if (p.begin <= u && u < p.end) return u;
    return local - zone.periodAt(u).offset;
  }
  static bool in(std::uint64_t set, int v) { return (set >> v) & 1; }
  bool dayAllowed(const Fields& f) const {
    const bool star = ((s.monthDaySet | s.weekdaySet) & starFlag) != 0;
    const bool a = in(s.monthDaySet, f.day), b = in(s.weekdaySet, f.weekday);
    return star ? a && b : a || b;
  }
  bool matches(const Fields& f) const {
    return in(s.monthSet, f.month) && dayAllowed(f) && in(s.hourSet, f.hour) && in(s.minuteSet, f.minute) &&
           in(s.secondSet, f.second);
  }

  std::optional<sys_seconds> search(sys_seconds c, int horizon) const {
    bool advanced = false;
  restart:
    Fields f = read(c);
    if (f.year > horizon) return std::nullopt;
    while (!in(s.monthSet, f.month)) {
      if (!advanced) advanced = true, c = build(f.year, f.month, 1, 0, 0, 0), f = read(c);
      c = build(f.year, f.month + 1, f.day, f.hour, f.minute, f.second), f = read(c);
      if (f.month == 1) goto restart;
    }
    while (!dayAllowed(f)) {
      if (!advanced) advanced = true, c = build(f.year, f.month, f.day, 0, 0, 0), f = read(c);
      sys_seconds next = c;
      for (int n = 1; next <= c; ++n) next = build(f.year, f.month, f.day + n, f.hour, f.minute, f.second);
      c = next, f = read(c);
      if (f.hour != 0) c += f.hour > 12 ? std::chrono::hours(24 - f.hour) : -std::chrono::hours(f.hour), f = read(c);
      if (f.day == 1) goto restart;
    }
    while (!in(s.hourSet, f.hour)) {
      if (!advanced) advanced = true, c = build(f.year, f.month, f.day, f.hour, 0, 0), f = read(c);
      c += 1h, f = read(c);
      if (f.hour == 0) goto restart;
    }
    while (!in(s.minuteSet, f.minute)) {
      if (!advanced) advanced = true, c = std::chrono::floor<std::chrono::minutes>(c), f = read(c);
      c += 1min, f = read(c);
      if (f.minute == 0) goto restart;
    }
    while (!in(s.secondSet, f.second)) {
      advanced = true;
      c += 1s, f = read(c);
      if (f.second == 0) goto restart;
    }
    return c;
  }

  std::optional<Instant> next(Instant reference) const {
    sys_seconds from = std::chrono::floor<seconds>(reference);
    const int horizon = read(from + 1s).year + 5;
    for (;;) {
      auto found = search(from + 1s, horizon);
      if (!found || matches(read(*found))) return found;
      from = *found;
    }
  }
};

// Random schedules from random references in zones with offset changes of
// every kind (whole hours, half hours, at midnight, a skipped day, local mean
// time): the same results as the search taken one step at a time.
TEST(NextActivation, SameAsTheStepByStepSearch) {
  const char* zones[] = {"America/New_York", "Europe/Berlin", "America/Sao_Paulo", "Asia/Beirut",
                         "Australia/Lord_Howe", "Pacific/Apia", "Europe/Moscow", "America/Santiago",
                         "Africa/Casablanca", "Asia/Kolkata"};
  std::mt19937_64 random(20250309);
  auto pick = [&](int lo, int hi, int maxCount) {
    std::uint64_t set = 0;
    const int count = std::uniform_int_distribution<int>(1, maxCount)(random);
    for (int i = 0; i < count; ++i) set |= std::uint64_t{1} << std::uniform_int_distribution<int>(lo, hi)(random);
    return set;
  };
  int compared = 0;
  for (const char* name : zones) {
    const TimeZone& zone = zoneNamed(name);
    for (int i = 0; i < 300; ++i) {
      MatchSchedule s;
      s.secondSet = 1;
      s.minuteSet = random() % 3 == 0 ? (std::uint64_t{1} << 60) - 1 : pick(0, 59, 4);
      s.hourSet = random() % 3 == 0 ? (std::uint64_t{1} << 24) - 1 : pick(0, 23, 4);
      s.monthDaySet = random() % 2 == 0 ? ((std::uint64_t{1} << 32) - 2) | starFlag : pick(1, 31, 3);
      s.monthSet = random() % 2 == 0 ? (std::uint64_t{1} << 13) - 2 : pick(1, 12, 3);
      s.weekdaySet = random() % 2 == 0 ? 0x7F | starFlag : pick(0, 6, 2);
      // References near the offset changes of the zone, in 1880..2045.
      const long long base = std::uniform_int_distribution<long long>(-2839968000LL, 2366841600LL)(random);
      ZonePeriod p = zone.periodAt(sys_seconds(seconds(base)));
      long long t = p.end < sys_seconds::max() && random() % 4 != 0 ? p.end.time_since_epoch().count() : base;
      t += std::uniform_int_distribution<long long>(-2 * 86400, 2 * 86400)(random);
      Instant reference = sys_seconds(seconds(t)) + std::chrono::nanoseconds(random() % 3 == 0 ? random() % 1000000000 : 0);
      LiteralSearch literal{s, zone};
      for (int k = 0; k < 3; ++k) {
        const auto want = literal.next(reference);
        const auto got = nextActivation(s, reference, zone);
        ++compared;
        ASSERT_EQ(got.has_value(), want.has_value()) << name << " from " << localText(reference, zone);
        if (!want) break;
        ASSERT_EQ(*got, *want) << name << " from " << localText(reference, zone) << ": got " << localText(*got, zone)
                               << ", step by step " << localText(*want, zone);
        reference = *want;
      }
    }
  }
  EXPECT_GT(compared, 3000);
}

}  // namespace
}  // namespace orbilet
