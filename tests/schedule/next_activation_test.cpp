#include "schedule/next_activation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "tests/schedule/activation_oracle.h"
#include "tests/schedule/activation_testing.h"
#include "tests/schedule/zone_testing.h"

namespace orbilet {
namespace {

using namespace std::chrono_literals;
using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;
using testing_support::ActivationCase;
using testing_support::at;
using testing_support::localText;
using testing_support::testSchedule;

using testing_support::zoneNamed;

void runCases(const std::vector<ActivationCase>& cases) {
  for (const auto& c : cases) testing_support::expectActivations(c, zoneNamed(c.zone));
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
      {"UTC",
       "0 0 31 * *",
       {2025, 3, 31, 12, 0, 0, 0s},
       {{2025, 5, 31, 0, 0, 0, 0s},
        {2025, 7, 31, 0, 0, 0, 0s},
        {2025, 8, 31, 0, 0, 0, 0s},
        {2025, 10, 31, 0, 0, 0, 0s}}},
      {"UTC", "0 0 29 2 *", {2024, 3, 1, 0, 0, 0, 0s}, {{2028, 2, 29, 0, 0, 0, 0s}}},
      // Eight years between two leap days around 2100 and 2200, not leap years.
      {"UTC", "0 0 29 2 *", {2096, 2, 29, 0, 0, 0, 0s}, {{2104, 2, 29, 0, 0, 0, 0s}, {2108, 2, 29, 0, 0, 0, 0s}}},
      {"UTC", "0 0 29 2 *", {2096, 3, 1, 0, 0, 0, 0s}, {{2104, 2, 29, 0, 0, 0, 0s}}},
      {"UTC", "0 0 29 2 *", {2097, 1, 1, 0, 0, 0, 0s}, {{2104, 2, 29, 0, 0, 0, 0s}}},
      {"UTC", "0 0 29 2 *", {2097, 12, 31, 23, 59, 59, 0s}, {{2104, 2, 29, 0, 0, 0, 0s}}},
      {"UTC", "59 23 29 2 ,", {2096, 2, 29, 23, 59, 0, 0s}, {{2104, 2, 29, 23, 59, 0, 0s}}},
      {"UTC", "0 0 29 2 *", {2196, 2, 29, 0, 0, 0, 0s}, {{2204, 2, 29, 0, 0, 0, 0s}}},
      {"UTC", "0 0 29 2 *", {2196, 3, 1, 0, 0, 0, 0s}, {{2204, 2, 29, 0, 0, 0, 0s}}},
      {"UTC", "0 0 29 2 *", {2203, 12, 31, 23, 59, 59, 0s}, {{2204, 2, 29, 0, 0, 0, 0s}}},
      {"UTC", "0 0 30 2 *", {2025, 1, 1, 0, 0, 0, 0s}, {}},
      {"UTC", "0 0 , * *", {2025, 1, 1, 0, 0, 0, 0s}, {}},
      {"UTC", ", * * * *", {2025, 1, 1, 0, 0, 0, 0s}, {}},
      {"UTC", "0 0 1 1 *", {2025, 1, 1, 0, 0, 0, 0s}, {{2026, 1, 1, 0, 0, 0, 0s}}},
      {"UTC", "59 23 31 12 *", {2025, 12, 31, 23, 59, 0, 0s}, {{2026, 12, 31, 23, 59, 0, 0s}}},
      {"UTC", "0 0 1 1 *", {2030, 12, 31, 23, 59, 59, 0s}, {{2031, 1, 1, 0, 0, 0, 0s}}},
      {"UTC", "0 0 13 1 5", {2025, 12, 31, 0, 0, 0, 0s}, {{2026, 1, 2, 0, 0, 0, 0s}}},
      {"UTC", "0 0 31 4,6,9,11 *", {2025, 1, 1, 0, 0, 0, 0s}, {}},
      {"UTC", "0 0 29 2 1", {2025, 1, 1, 0, 0, 0, 0s}, {{2025, 2, 3, 0, 0, 0, 0s}}},
      {"UTC", "0 0 29 2 *", {2023, 3, 1, 0, 0, 0, 0s}, {{2024, 2, 29, 0, 0, 0, 0s}, {2028, 2, 29, 0, 0, 0, 0s}}},
      {"UTC", "0 12 * * *", {2262, 4, 11, 12, 0, 0, 0s}, {}},  // past the last nanosecond instant
  });
}

// The schedules whose dates are rarest (29 February alone, however the day
// rule is written) from references on either side of the leap days around
// 2100 and 2200, against the system's reading of local time, in universal
// time, a fixed zone far east and a zone with daylight saving time. Each
// answer is followed by the next.
TEST(NextActivation, LeapDaysEightYearsApartSameAsTheSystemReads) {
  if (!testing_support::osReadsAnyZone()) GTEST_SKIP() << "the system reads only its own zone here";
  const char* schedules[] = {"0 0 29 2 *", "59 23 29 2 ?", "30 12 29 feb */1", "0 0 29 2 ,", "15 6 29,30,31 1-2/1 *"};
  const char* zones[] = {"UTC", "Etc/GMT-14", "America/New_York"};
  long compared = 0;
  for (const char* name : zones) {
    ASSERT_TRUE(testing_support::useOsZone(name)) << name;
    const TimeZone& zone = zoneNamed(name);
    for (const char* text : schedules) {
      const MatchSchedule schedule = testSchedule(text);
      for (int firstYear : {2092, 2192}) {
        for (int year = firstYear; year <= firstYear + 13; ++year) {
          for (unsigned month : {1u, 3u, 12u}) {
            Instant reference = sys_days{std::chrono::year{year} / month / 1};
            for (int k = 0; k < 2; ++k) {
              const auto want = testing_support::systemNext(schedule, reference);
              const auto got = nextActivation(schedule, reference, zone);
              ++compared;
              const bool same = want ? got && got->time_since_epoch() == seconds(*want) : !got;
              if (!same) {
                ADD_FAILURE() << name << " '" << text << "' from " << localText(reference, zone) << ": got "
                              << (got ? localText(*got, zone) : "none") << ", the system reads "
                              << (want ? localText(sys_seconds(seconds(*want)), zone) : "none");
                break;
              }
              if (!want) break;
              reference = sys_seconds(seconds(*want));
            }
          }
        }
      }
    }
  }
  testing_support::releaseOsZone();
  EXPECT_GE(compared, 5L * 3 * 2 * 14 * 3);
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
  runCases(testing_support::newYorkAndBerlinCases());
  for (const auto& c : testing_support::newYorkAndBerlinCounts()) {
    EXPECT_EQ(testing_support::countActivations("0 * * * *", zoneNamed(c.zone), c.dayStart.instant(),
                                                c.nextDayStart.instant()),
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
      // Beirut, Sunday 2025-03-30: midnight missing, UTC+2 to UTC+3. The
      // Sunday's 09:00 exists, so it comes due, however it is reached.
      {"Asia/Beirut", "0 9 * * 0", {2025, 3, 26, 12, 0, 0, 2h}, {{2025, 3, 30, 9, 0, 0, 3h}}},
      {"Asia/Beirut", "0 9 * * 0", {2025, 3, 29, 23, 30, 0, 2h}, {{2025, 3, 30, 9, 0, 0, 3h}}},
      {"Asia/Beirut", "0 12 30 3 *", {2025, 3, 1, 0, 0, 0, 2h}, {{2025, 3, 30, 12, 0, 0, 3h}}},
      {"Asia/Beirut", "0 9 * * 0", {2025, 3, 30, 2, 0, 0, 3h}, {{2025, 3, 30, 9, 0, 0, 3h}}},
      {"Asia/Beirut", "0 9 * * *", {2025, 3, 29, 12, 0, 0, 2h}, {{2025, 3, 30, 9, 0, 0, 3h}}},
      {"Asia/Beirut", "0 0 * * *", {2025, 3, 29, 12, 0, 0, 2h}, {{2025, 3, 31, 0, 0, 0, 3h}}},
      // Beirut, 2025-10-26: back at midnight, UTC+3 to UTC+2.
      {"Asia/Beirut",
       "30 23 * * *",
       {2025, 10, 25, 12, 0, 0, 3h},
       {{2025, 10, 25, 23, 30, 0, 3h}, {2025, 10, 25, 23, 30, 0, 2h}, {2025, 10, 26, 23, 30, 0, 2h}}},
  });
}

// Changes of offset off the whole hour, of more than an hour, at or near
// midnight, and a whole day skipped: each local time that exists comes due,
// at each of its instants, and no other.
TEST(NextActivation, ChangesOfEveryShape) {
  runCases({
      // Chatham, 2027-04-04: 03:45 at +13:45 becomes 02:45 at +12:45, so
      // 03:45 comes only once, at +12:45.
      {"Pacific/Chatham",
       "45 3 * * *",
       {2027, 4, 3, 12, 0, 0, 13h + 45min},
       {{2027, 4, 4, 3, 45, 0, 12h + 45min}, {2027, 4, 5, 3, 45, 0, 12h + 45min}}},
      {"Pacific/Chatham",
       "15 3 * * *",
       {2027, 4, 3, 12, 0, 0, 13h + 45min},
       {{2027, 4, 4, 3, 15, 0, 13h + 45min}, {2027, 4, 4, 3, 15, 0, 12h + 45min}}},
      // Lord Howe: 02:00 becomes 02:30 on 2008-10-05 (a Sunday) and 2025-10-05.
      {"Australia/Lord_Howe",
       "* 20 */7 * */15",
       {2008, 10, 4, 22, 44, 0, 10h + 30min},
       {{2008, 10, 5, 20, 0, 0, 11h}, {2008, 10, 5, 20, 1, 0, 11h}}},
      {"Australia/Lord_Howe", "0 3 * * *", {2025, 10, 5, 1, 45, 0, 10h + 30min}, {{2025, 10, 5, 3, 0, 0, 11h}}},
      {"Australia/Lord_Howe", "30 1 * * *", {2025, 10, 5, 1, 58, 30, 10h + 30min}, {{2025, 10, 6, 1, 30, 0, 11h}}},
      {"Australia/Lord_Howe",
       "*/10 2 * * *",
       {2025, 10, 5, 1, 58, 30, 10h + 30min},
       {{2025, 10, 5, 2, 30, 0, 11h},
        {2025, 10, 5, 2, 40, 0, 11h},
        {2025, 10, 5, 2, 50, 0, 11h},
        {2025, 10, 6, 2, 0, 0, 11h}}},
      // Casablanca: months of changes seven months before the activation.
      {"Africa/Casablanca", "* * 1,7,15,25 */15 *", {2008, 5, 31, 22, 24, 0, 1h}, {{2009, 1, 1, 0, 0, 0, 0h}}},
      // Beirut, Saturday 2025-03-29: 01:00 exists only before the missing midnight.
      {"Asia/Beirut", "0 1 * * 6", {2025, 3, 29, 12, 0, 0, 2h}, {{2025, 4, 5, 1, 0, 0, 3h}}},
      // St John's, 2010-03-14: 00:01 becomes 01:01, so only 00:00 of hour 0 exists.
      {"America/St_Johns",
       "0,30 * * * *",
       {2010, 3, 13, 23, 45, 0, -(3h + 30min)},
       {{2010, 3, 14, 0, 0, 0, -(3h + 30min)},
        {2010, 3, 14, 1, 30, 0, -(2h + 30min)},
        {2010, 3, 14, 2, 0, 0, -(2h + 30min)}}},
      // Moscow, 1981-04-01 (a Wednesday): midnight missing.
      {"Europe/Moscow", "0 0 * 3 3", {1981, 3, 25, 12, 0, 0, 3h}, {{1982, 3, 3, 0, 0, 0, 3h}}},
      // 2011-12-30 never happened in Apia.
      {"Pacific/Apia", "0 0 31 * *", {2011, 12, 28, 0, 0, 0, -10h}, {{2011, 12, 31, 0, 0, 0, 14h}}},
      {"Pacific/Apia", "0 0 * * *", {2011, 12, 29, 0, 0, 0, -10h}, {{2011, 12, 31, 0, 0, 0, 14h}}},
      {"Pacific/Apia", "0 12 30 12 *", {2011, 12, 1, 0, 0, 0, -10h}, {{2012, 12, 30, 12, 0, 0, 14h}}},
  });
}

// Random schedules of every field form from random references, half of them
// close to a change of offset, in zones with changes of every kind: whole
// hours, half hours, 45 minutes, two hours, at midnight and at 00:01, a
// skipped day, local mean time with seconds. The search must give exactly the
// instants the C library reads as matching local times.
//
// ORBILET_SYSTEM_CASES sets the schedules per zone (default 120) and
// ORBILET_SYSTEM_SEED the seed, for a long run:
//   ORBILET_SYSTEM_CASES=14100 build/native/tests/schedule_tests
//   --gtest_filter=NextActivation.SameAsTheSystemReads
TEST(NextActivation, SameAsTheSystemReads) {
  const char* zones[] = {"Pacific/Chatham",  "Australia/Lord_Howe", "Asia/Beirut",      "Asia/Tehran",
                         "Asia/Gaza",        "America/Havana",      "America/Asuncion", "Africa/Casablanca",
                         "Antarctica/Troll", "America/St_Johns",    "Asia/Kathmandu",   "Pacific/Apia",
                         "Europe/Dublin",    "America/New_York",    "Europe/Berlin",    "America/Sao_Paulo",
                         "Europe/Moscow",    "America/Santiago",    "Europe/Chisinau",  "Australia/Sydney",
                         "Asia/Kolkata",     "America/Nuuk",        "Africa/Monrovia",  "UTC"};
  const char* casesText = std::getenv("ORBILET_SYSTEM_CASES");
  const char* seedText = std::getenv("ORBILET_SYSTEM_SEED");
  const int cases = casesText ? std::atoi(casesText) : 120;
  const std::uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : 20261215;
  if (!testing_support::osReadsAnyZone()) GTEST_SKIP() << "the system reads only its own zone here";
  long compared = 0;
  int z = 0;
  for (const char* name : zones) {
    // 1880 to 2045: local mean time, the first and the latest rules, and the
    // rules the tz data only gives as a rule string.
    compared +=
        testing_support::compareWithSystem(name, zoneNamed(name), cases, seed + z++,
                                           sys_seconds{sys_days{1880y / 1 / 1}}, sys_seconds{sys_days{2045y / 1 / 1}});
  }
  testing_support::releaseOsZone();
  std::printf("%ld activations compared in %zu zones\n", compared, std::size(zones));
  EXPECT_GE(compared, static_cast<long>(cases) * static_cast<long>(std::size(zones)));
}

}  // namespace
}  // namespace orbilet
