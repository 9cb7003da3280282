/*
 * Finds the period around an instant by laying out the changes of four neighbouring years in
 * universal time, sorting them and walking to the first real change after the instant. Windows'
 * rules are first converted to the same YearRules form, with weekdayOfMonth placing dates given by
 * weekday and week.
 */
#include "schedule/year_rules.h"

#include <algorithm>
#include <array>

namespace orbilet {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

ZonePeriod periodFromYearRules(const std::function<YearRules(int year)>& rulesOf, sys_seconds at) {
  const int year = static_cast<int>(std::chrono::year_month_day{std::chrono::floor<days>(at)}.year());
  struct Event {
    sys_seconds when;
    seconds offset;
  };
  // `at` may still read as a local time of the year before its own, whose
  // start the last change before `at` may be; the years after hold the next
  // change, or show that none comes for over a year.
  constexpr int firstYear = -1, lastYear = 2;
  std::array<Event, 3 * (lastYear - firstYear + 1)> events{};
  std::size_t count = 0;
  for (int y = year + firstYear; y <= year + lastYear; ++y) {
    const YearRules r = rulesOf(y);
    const sys_seconds newYear{sys_days{std::chrono::year{y} / 1 / 1}};
    if (!r.hasDaylight) {
      events[count++] = {newYear - r.standard, r.standard};
      continue;
    }
    // Each local time is converted with the offset in force just before the change: standard time
    // at the start, daylight time at the end.
    const sys_seconds toDaylight = r.daylightStart - r.standard;
    const sys_seconds toStandard = r.daylightEnd - r.daylight;
    // With daylight time from October to April, the start falls after the end, so the year opens
    // in daylight time. At +11h, 2025 then begins at 2024-12-31 13:00 UTC.
    const seconds atStart = toDaylight > toStandard ? r.daylight : r.standard;
    events[count++] = {newYear - atStart, atStart};
    events[count++] = {toDaylight, r.daylight};
    events[count++] = {toStandard, r.standard};
  }
  // Stability keeps changes at one instant in the order they were added, which lets the loop below
  // take the last of them.
  std::stable_sort(events.begin(), events.begin() + count,
                   [](const Event& a, const Event& b) { return a.when < b.when; });
  ZonePeriod period{events[0].offset, events[0].when, events[count - 1].when};
  seconds current = events[0].offset;
  for (std::size_t i = 1; i < count; ++i) {
    if (i + 1 < count && events[i + 1].when == events[i].when) continue;
    // A new year that keeps the offset must not split a winter's period in two.
    if (events[i].offset == current) continue;
    current = events[i].offset;
    if (events[i].when <= at) {
      period.offset = current;
      period.begin = events[i].when;
    } else {
      period.end = events[i].when;
      break;
    }
  }
  return period;
}

sys_days weekdayOfMonth(int year, unsigned month, unsigned weekday, unsigned week) {
  const auto ym = std::chrono::year{year} / std::chrono::month{month};
  const std::chrono::weekday wd{weekday};
  // A fifth such weekday may not exist in the month, so the last one is asked for instead.
  if (week >= 5) return sys_days{ym / wd[std::chrono::last]};
  return sys_days{ym / wd[week]};
}

YearRules yearRulesFromWindows(int year, const WindowsZoneRules& rules) {
  const auto localTime = [year](const WindowsRuleDate& date) {
    const sys_days day =
        date.year != 0 ? sys_days{std::chrono::year{year} / std::chrono::month{date.month} / std::chrono::day{date.day}}
                       : weekdayOfMonth(year, date.month, date.dayOfWeek, date.day);
    return sys_seconds{day} + hours(date.hour) + minutes(date.minute) + seconds(date.second) +
           seconds(date.milliseconds != 0 ? 1 : 0);
  };
  YearRules r;
  // Windows counts bias westward, hence the minus: bias 300 with daylight bias -60 gives -5h and
  // -4h.
  r.standard = -minutes(rules.bias + rules.standardBias);
  r.daylight = -minutes(rules.bias + rules.daylightBias);
  // Month 0 means no date, so localTime is called only once both months are known to be set.
  r.hasDaylight = rules.standardDate.month != 0 && rules.daylightDate.month != 0 && r.standard != r.daylight;
  if (r.hasDaylight) {
    r.daylightStart = localTime(rules.daylightDate);
    r.daylightEnd = localTime(rules.standardDate);
  }
  return r;
}

}  // namespace orbilet
