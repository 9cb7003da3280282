#pragma once
// The next activation worked out the slow way, as a check of the search:
// every local date from a little before the reference, every hour and minute
// the sets allow on the dates the schedule allows, each local time turned
// into the instants the operating system reads as that very local time (one
// for each offset in force around that date). Nothing is shared with the
// search or the zone layer: dates, weekdays and offsets all come from the
// system (os_time.h).

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>

#include "schedule/match_schedule.h"
#include "schedule/time_zone.h"
#include "tests/schedule/os_time.h"

namespace orbilet::testing_support {

inline bool inSet(std::uint64_t set, int value) { return value >= 0 && value < 63 && ((set >> value) & 1) != 0; }

// The first instant after `reference` (in whole seconds since 1970) whose
// local time, as the system reads it, matches the schedule, up to the end of
// the eighth year after that of the first whole second after the reference.
// With `scanDays`, only local dates up to that many days after the
// reference are looked at: an answer before reference + scanDays days - 26
// hours is then still the first, a later one or none may not be.
inline std::optional<std::int64_t> systemNext(const MatchSchedule& s, Instant reference,
                                              std::int64_t scanDays = INT64_MAX / 86400 / 4) {
  constexpr std::int64_t day = 86400;
  // Offsets of every zone lie within 26 hours of universal time.
  constexpr std::int64_t reach = 26 * 3600;
  const std::int64_t r = std::chrono::floor<std::chrono::seconds>(reference).time_since_epoch().count();
  const int lastYear = osLocal(r + 1).year + 8;
  const bool starred = ((s.monthDaySet | s.weekdaySet) & starFlag) != 0;
  std::int64_t best = INT64_MAX;
  auto floorDiv = [](std::int64_t a, std::int64_t b) { return a / b - (a % b < 0 ? 1 : 0); };
  for (std::int64_t d = floorDiv(r - reach, day);; ++d) {
    const std::int64_t midnight = d * day;
    // Local times of this date and later are instants after `best`.
    if (midnight - reach > best) break;
    if (midnight > r + scanDays * day) break;
    const OsFields date = osUtc(midnight);
    if (date.year > lastYear) break;
    if (!inSet(s.monthSet, date.month)) continue;
    const bool dayMatches = inSet(s.monthDaySet, date.day);
    const bool weekdayMatches = inSet(s.weekdaySet, date.weekday);
    if (!(starred ? dayMatches && weekdayMatches : dayMatches || weekdayMatches)) continue;
    // Every offset in force at some instant that could read as this date.
    std::set<long> offsets;
    for (std::int64_t t = midnight - reach - 3600; t <= midnight + day + reach + 3600; t += 900) {
      offsets.insert(osLocal(t).offset);
    }
    for (int hour = 0; hour < 24; ++hour) {
      if (!inSet(s.hourSet, hour)) continue;
      for (int minute = 0; minute < 60; ++minute) {
        if (!inSet(s.minuteSet, minute)) continue;
        const std::int64_t local = midnight + hour * 3600 + minute * 60;
        for (long offset : offsets) {
          const std::int64_t t = local - offset;
          if (t <= r || t >= best) continue;
          const OsFields read = osLocal(t);
          if (read.year == date.year && read.month == date.month && read.day == date.day && read.hour == hour &&
              read.minute == minute && read.second == 0) {
            best = t;
          }
        }
      }
    }
  }
  if (best == INT64_MAX) return std::nullopt;
  return best;
}

}  // namespace orbilet::testing_support
