// Zones given year by year, and Windows' form of their rules, against the
// changes the tz data lists for zones whose history those rules describe:
// rules that change at a new year, daylight time south of the equator, given
// up, kept all year, and changes at midnight. The tz data's files list each
// change up to 2037; no rules are read from them in these years.

#include "schedule/year_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/schedule/zone_testing.h"

namespace orbilet {
namespace {

using namespace std::chrono_literals;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

sys_seconds local(int y, unsigned m, unsigned d, hours h = 0h, minutes mi = 0min) {
  return sys_seconds{sys_days{std::chrono::year{y} / m / d}} + h + mi;
}

// The first Sunday on or after day `d` of month `m`, at `h`: the tz data's
// "Sun>=8".
sys_seconds sundayFrom(int y, unsigned m, unsigned d, hours h) {
  const sys_days day{std::chrono::year{y} / m / d};
  return sys_seconds{day + (std::chrono::Sunday - std::chrono::weekday{day})} + h;
}

YearRules standardOnly(seconds standard) { return YearRules{standard, false, standard, {}, {}}; }

YearRules withDaylight(seconds standard, seconds daylight, sys_seconds start, sys_seconds end) {
  return YearRules{standard, true, daylight, start, end};
}

// "2025-03-09 03:00:00 -04:00 Sun (after)": a change, as the local time at
// the offset it brings.
std::string changeText(sys_seconds at, seconds offset) {
  return testing_support::localText(at, *fixedZone(offset, "after"));
}

// The offset at `from` and each change of offset up to `to`, walking the
// periods `periodAt` gives; each must hold the instant it was asked about.
std::vector<std::string> changes(const std::function<ZonePeriod(sys_seconds)>& periodAt, sys_seconds from,
                                 sys_seconds to) {
  sys_seconds t = from;
  ZonePeriod period = periodAt(t);
  std::vector<std::string> found{changeText(t, period.offset)};
  for (;;) {
    if (!(period.begin <= t && t < period.end)) {
      ADD_FAILURE() << "a period not holding " << changeText(t, period.offset);
      break;
    }
    if (period.end >= to) break;
    t = period.end;
    const ZonePeriod next = periodAt(t);
    if (next.offset != period.offset) found.push_back(changeText(t, next.offset));
    period = next;
  }
  return found;
}

struct Case {
  const char* zone;
  int firstYear, lastYear;
  std::function<YearRules(int year)> rulesOf;
};

void expectTzDataChanges(const Case& c) {
  const ZonePtr tzData = testing_support::tzDataZone(c.zone);
  ASSERT_TRUE(tzData);
  const sys_seconds from{sys_days{std::chrono::year{c.firstYear} / 1 / 1}};
  const sys_seconds to{sys_days{std::chrono::year{c.lastYear + 1} / 1 / 1}};
  const std::vector<std::string> want = changes([&](sys_seconds t) { return tzData->periodAt(t); }, from, to);
  const std::vector<std::string> got =
      changes([&](sys_seconds t) { return periodFromYearRules(c.rulesOf, t); }, from, to);
  EXPECT_EQ(got, want) << c.zone;
}

TEST(YearRules, ChangesOfTheTzData) {
  const Case cases[] = {
      // New rules from 2007 on.
      {"America/New_York", 2000, 2030,
       [](int y) {
         if (y < 2007) return withDaylight(-5h, -4h, sundayFrom(y, 4, 1, 2h), sundayFrom(y, 10, 25, 2h));
         return withDaylight(-5h, -4h, sundayFrom(y, 3, 8, 2h), sundayFrom(y, 11, 1, 2h));
       }},
      // Daylight time over the new year.
      {"Australia/Sydney", 2009, 2030,
       [](int y) { return withDaylight(10h, 11h, sundayFrom(y, 10, 1, 2h), sundayFrom(y, 4, 1, 3h)); }},
      // Changes at midnight, south of the equator; daylight time given up
      // after the summer of 2018-2019, its last year written as daylight
      // time from the first second of the year.
      {"America/Sao_Paulo", 2016, 2030,
       [](int y) {
         if (y >= 2020) return standardOnly(-3h);
         const sys_seconds end = sundayFrom(y, 2, 15, 0h);
         if (y == 2019) return withDaylight(-3h, -2h, local(2019, 1, 1), end);
         return withDaylight(-3h, -2h, y == 2018 ? sundayFrom(y, 11, 1, 0h) : sundayFrom(y, 10, 15, 0h), end);
       }},
      // Daylight time kept from 2011 on, then, from 2012, as standard time;
      // back to +3 late in 2014, written as daylight time from the first
      // second of the year.
      {"Europe/Moscow", 2010, 2016,
       [](int y) {
         if (y <= 2010) return withDaylight(3h, 4h, sundayFrom(y, 3, 25, 2h), sundayFrom(y, 10, 25, 3h));
         if (y == 2011) return withDaylight(3h, 4h, sundayFrom(y, 3, 25, 2h), local(2012, 1, 1));
         if (y <= 2013) return standardOnly(4h);
         if (y == 2014) return withDaylight(3h, 4h, local(2014, 1, 1), local(2014, 10, 26, 2h));
         return standardOnly(3h);
       }},
      // Changes at midnight on dates of another calendar; no daylight time
      // from 2023 on.
      {"Asia/Tehran", 2016, 2030,
       [](int y) {
         if (y >= 2023) return standardOnly(3h + 30min);
         const unsigned day = y % 4 == 0 ? 21 : 22;
         return withDaylight(3h + 30min, 4h + 30min, local(y, 3, day), local(y, 9, day));
       }},
  };
  for (const Case& c : cases) expectTzDataChanges(c);
}

// At a new year whose rules differ: daylight time begun in the new year's
// first second, since it runs over the year's start, and a year's daylight
// time ending as the next year begins with the same offset, which changes
// nothing.
TEST(YearRules, ANewYearsRulesTakeOverAtItsStart) {
  const auto southFrom2025 = [](int y) {
    if (y <= 2024) return standardOnly(3h);
    return withDaylight(3h, 4h, sundayFrom(y, 10, 1, 2h), sundayFrom(y, 3, 25, 3h));
  };
  const sys_seconds newYear = local(2025, 1, 1) - 4h;
  const ZonePeriod before = periodFromYearRules(southFrom2025, newYear - 1s);
  EXPECT_EQ(before.offset, 3h);
  EXPECT_EQ(before.end, newYear);
  const ZonePeriod after = periodFromYearRules(southFrom2025, newYear);
  EXPECT_EQ(after.offset, 4h);
  EXPECT_EQ(after.begin, newYear);
  EXPECT_EQ(after.end, sundayFrom(2025, 3, 25, 3h) - 4h);

  const auto keptFrom2011 = [](int y) {
    if (y <= 2010) return withDaylight(3h, 4h, sundayFrom(y, 3, 25, 2h), sundayFrom(y, 10, 25, 3h));
    if (y == 2011) return withDaylight(3h, 4h, sundayFrom(y, 3, 25, 2h), local(2012, 1, 1));
    return standardOnly(4h);
  };
  const sys_seconds yearEnd = local(2012, 1, 1) - 4h;
  const ZonePeriod kept = periodFromYearRules(keptFrom2011, yearEnd - 1s);
  EXPECT_EQ(kept.offset, 4h);
  EXPECT_EQ(kept.begin, sundayFrom(2011, 3, 25, 2h) - 3h);
  EXPECT_GT(kept.end, yearEnd);
}

WindowsRuleDate weekdayRule(std::uint16_t month, std::uint16_t week, std::uint16_t hour) {
  return WindowsRuleDate{0, month, 0, week, hour, 0, 0, 0};  // a Sunday
}

// A change at the end of a fixed date.
WindowsRuleDate endOfDay(int year, std::uint16_t month, std::uint16_t day) {
  return WindowsRuleDate{static_cast<std::uint16_t>(year), month, 0, day, 23, 59, 59, 999};
}

TEST(YearRules, WindowsRulesGiveTheChangesOfTheTzData) {
  const WindowsZoneRules eastern{300, 0, -60, weekdayRule(11, 1, 2), weekdayRule(3, 2, 2)};
  const WindowsZoneRules westEurope{-60, 0, -60, weekdayRule(10, 5, 3), weekdayRule(3, 5, 2)};
  const WindowsZoneRules ausEastern{-600, 0, -60, weekdayRule(4, 1, 3), weekdayRule(10, 1, 2)};
  const auto iran = [](int y) {
    if (y >= 2023) return WindowsZoneRules{-210, 0, -60, {}, {}};
    const std::uint16_t day = y % 4 == 0 ? 20 : 21;
    return WindowsZoneRules{-210, 0, -60, endOfDay(y, 9, day), endOfDay(y, 3, day)};
  };
  const auto every = [](WindowsZoneRules rules) { return [rules](int y) { return yearRulesFromWindows(y, rules); }; };
  const Case cases[] = {
      {"America/New_York", 2007, 2037, every(eastern)},
      {"Europe/Berlin", 1996, 2037, every(westEurope)},
      {"Australia/Sydney", 2009, 2037, every(ausEastern)},
      {"Asia/Tehran", 2016, 2030, [&](int y) { return yearRulesFromWindows(y, iran(y)); }},
  };
  for (const Case& c : cases) expectTzDataChanges(c);
}

// Windows' rules give a year of daylight time only with both dates and two
// offsets.
TEST(YearRules, WindowsRulesWithoutDaylightTime) {
  const WindowsRuleDate march = weekdayRule(3, 5, 2), october = weekdayRule(10, 5, 3);
  const WindowsZoneRules rules[] = {{-60, 0, -60, {}, march}, {-60, 0, -60, october, {}}, {-60, 0, 0, october, march}};
  for (const WindowsZoneRules& r : rules) {
    const YearRules year = yearRulesFromWindows(2025, r);
    EXPECT_FALSE(year.hasDaylight);
    EXPECT_EQ(year.standard, 1h);
  }
}

}  // namespace
}  // namespace orbilet
