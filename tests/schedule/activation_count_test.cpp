#include "schedule/activation_count.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "schedule/next_activation.h"
#include "tests/schedule/activation_oracle.h"
#include "tests/schedule/activation_testing.h"
#include "tests/schedule/os_time.h"
#include "tests/schedule/system_next.h"
#include "tests/schedule/zone_testing.h"

namespace orbilet {
namespace {

using namespace std::chrono_literals;
using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;
using testing_support::at;
using testing_support::localText;
using testing_support::testSchedule;
using testing_support::zoneNamed;

// A count written out for a failure message.
std::string describe(const ActivationCount& c, const TimeZone& zone) {
  std::string text = std::to_string(c.count);
  if (c.count >= 1) text += " from " + localText(c.first, zone) + " to " + localText(c.last, zone);
  if (c.count >= 2) text += ", before the last " + localText(c.beforeLast, zone);
  return text;
}

// The count the slow way: nextActivation from one activation to the next.
// At most `cap` steps; `upTo` is moved back to the last activation reached
// when there are more.
ActivationCount walked(const MatchSchedule& s, Instant after, Instant& upTo, const TimeZone& zone, std::int64_t cap) {
  ActivationCount c;
  for (auto t = nextActivation(s, after, zone); t && *t <= upTo; t = nextActivation(s, *t, zone)) {
    if (c.count == cap) {
      upTo = c.last;
      break;
    }
    if (c.count == 0) c.first = *t;
    c.beforeLast = c.last;
    c.last = *t;
    ++c.count;
  }
  return c;
}

void expectSame(const ActivationCount& got, const ActivationCount& want, const TimeZone& zone,
                const std::string& title) {
  const bool same = got.count == want.count && (want.count < 1 || (got.first == want.first && got.last == want.last)) &&
                    (want.count < 2 || got.beforeLast == want.beforeLast);
  EXPECT_TRUE(same) << title << ": got " << describe(got, zone) << ", expected " << describe(want, zone);
}

// Random schedules of every field form over random stretches, from minutes
// to years, half of them around a change of offset, against the walk.
TEST(CountActivations, SameAsWalkingOneByOne) {
  const char* zones[] = {"America/New_York", "Europe/Berlin", "Australia/Lord_Howe", "Pacific/Chatham",
                         "Asia/Beirut",      "Pacific/Apia",  "America/Sao_Paulo",   "UTC"};
  const Instant spans[] = {Instant(90s), Instant(3h), Instant(days(3)), Instant(days(40)), Instant(days(800))};
  testing_support::ScheduleTexts texts(20261216);
  std::mt19937_64& random = texts.random();
  for (const char* name : zones) {
    const TimeZone& zone = zoneNamed(name);
    for (int i = 0; i < 150; ++i) {
      const std::string text = texts.next();
      const MatchSchedule schedule = testSchedule(text);
      const auto from = sys_seconds{sys_days{2005y / 1 / 1}};
      sys_seconds base = from + seconds(static_cast<long long>(random() % (25ull * 365 * 86400)));
      if (random() % 2 == 0) {
        base = zone.periodAt(base).end;
        if (base > from + days(40 * 365)) base = from;
        base -= seconds(static_cast<long long>(random() % (2 * 86400)));
      }
      Instant after = base;
      if (random() % 3 == 0) after += std::chrono::nanoseconds(random() % 1000000000);
      Instant upTo = after + spans[random() % std::size(spans)].time_since_epoch();
      if (random() % 3 == 0) upTo += std::chrono::nanoseconds(random() % 1000000000);
      const ActivationCount want = walked(schedule, after, upTo, zone, 5000);
      expectSame(countActivations(schedule, after, upTo, zone), want, zone,
                 std::string(name) + " '" + text + "' after " + localText(after, zone) + " up to " +
                     localText(upTo, zone));
    }
  }
}

// Whether the system's reading of local time matches the schedule.
bool systemMatches(const MatchSchedule& s, const testing_support::OsFields& f) {
  using testing_support::inSet;
  const bool starred = ((s.monthDaySet | s.weekdaySet) & starFlag) != 0;
  const bool dayMatches = inSet(s.monthDaySet, f.day), weekdayMatches = inSet(s.weekdaySet, f.weekday);
  return f.second == 0 && inSet(s.minuteSet, f.minute) && inSet(s.hourSet, f.hour) && inSet(s.monthSet, f.month) &&
         (starred ? dayMatches && weekdayMatches : dayMatches || weekdayMatches);
}

// Every whole minute of universal time read by the C library in zones whose
// offsets are whole minutes, over ten days around changes of the clocks
// forward and back (of an hour, of half an hour, and at midnight).
TEST(CountActivations, SameAsTheSystemReadsMinuteByMinute) {
  if (!testing_support::osReadsAnyZone()) GTEST_SKIP() << "the system reads only its own zone here";
  const struct {
    const char* zone;
    sys_days around;
  } changes[] = {
      {"America/New_York", sys_days{2025y / 3 / 9}},    {"America/New_York", sys_days{2025y / 11 / 2}},
      {"Australia/Lord_Howe", sys_days{2025y / 4 / 6}}, {"Australia/Lord_Howe", sys_days{2025y / 10 / 5}},
      {"Asia/Beirut", sys_days{2025y / 3 / 30}},        {"Asia/Beirut", sys_days{2025y / 10 / 26}},
      {"Pacific/Chatham", sys_days{2027y / 4 / 4}},     {"Pacific/Apia", sys_days{2011y / 12 / 30}},
  };
  const char* schedules[] = {"* * * * *",      "*/7 * * * *",   "30 2 * * *",    "0,30 0-3 * * *", "15 1 * * 0",
                             "45 2,3 1-9 * *", "0 0 30,31 * *", "59 23 * * 5-6", "0 12 * * sun"};
  for (const auto& c : changes) {
    ASSERT_TRUE(testing_support::useOsZone(c.zone)) << c.zone;
    const TimeZone& zone = zoneNamed(c.zone);
    const Instant after = c.around - days(5) + 17s;
    const Instant upTo = c.around + days(5) + 250ms;
    for (const char* text : schedules) {
      const MatchSchedule s = testSchedule(text);
      ActivationCount want;
      for (std::int64_t t = std::chrono::ceil<std::chrono::minutes>(after).time_since_epoch().count() * 60;
           t <= std::chrono::floor<seconds>(upTo).time_since_epoch().count(); t += 60) {
        if (!systemMatches(s, testing_support::osLocal(t))) continue;
        const Instant instant{seconds(t)};
        if (want.count++ == 0) want.first = instant;
        want.beforeLast = want.last;
        want.last = instant;
      }
      expectSame(countActivations(s, after, upTo, zone), want, zone,
                 std::string(c.zone) + " '" + text + "' around " + localText(c.around, zone));
    }
  }
  testing_support::releaseOsZone();
}

// Twenty years in one count, where arithmetic gives the answer: every whole
// minute of universal time is an activation of '* * * * *' in a zone whose
// offsets are whole minutes, every whole hour one of '0 * * * *' where they
// are whole hours; a daily 02:30 misses each day New York goes forward.
TEST(CountActivations, TwentyYears) {
  const TimeZone& newYork = zoneNamed("America/New_York");
  const Instant after = at(2005, 1, 1, 0, 0, 30, 0s);
  const Instant upTo = at(2025, 1, 1, 0, 0, 0, 0s);
  // Whole minutes and hours from the one just before `after`.
  const std::int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(upTo - (after - 30s)).count();
  const std::int64_t hours = std::chrono::duration_cast<std::chrono::hours>(upTo - (after - 30s)).count();
  const ActivationCount everyMinute = countActivations(testSchedule("* * * * *"), after, upTo, newYork);
  EXPECT_EQ(everyMinute, (ActivationCount{minutes, after + 30s, upTo - 1min, upTo}));
  const ActivationCount everyHour = countActivations(testSchedule("0 * * * *"), after, upTo, newYork);
  EXPECT_EQ(everyHour, (ActivationCount{hours, after + 1h - 30s, upTo - 1h, upTo}));
  // 2005-01-01 to 2024-12-31 in New York: 7305 days, 20 of them going forward.
  const ActivationCount daily = countActivations(testSchedule("30 2 * * *"), after, upTo, newYork);
  EXPECT_EQ(daily.count, 7305 - 20);
  EXPECT_EQ(localText(daily.first, newYork), localText(at(2005, 1, 1, 2, 30, 0, -5h), newYork));
  EXPECT_EQ(localText(daily.beforeLast, newYork), localText(at(2024, 12, 30, 2, 30, 0, -5h), newYork));
  EXPECT_EQ(localText(daily.last, newYork), localText(at(2024, 12, 31, 2, 30, 0, -5h), newYork));
  Instant end = upTo;
  const ActivationCount walk = walked(testSchedule("30 2 * * *"), after, end, newYork, 10000);
  EXPECT_EQ(daily, walk);
}

TEST(CountActivations, EmptyStretchesAndSchedules) {
  const auto utc = utcZone();
  const Instant t = at(2025, 6, 1, 10, 15, 0, 0s);
  const struct {
    const char* schedule;
    Instant after, upTo;
    std::int64_t count;
  } cases[] = {
      {"* * * * *", t, t, 0},
      {"* * * * *", t, t - 1h, 0},
      {"* * * * *", t - 1ns, t, 1},          // the end is taken
      {"* * * * *", t, t + 59s + 999ms, 0},  // the start is not
      {"* * * * *", t - 1min, t + 1min, 2},
      {"0 0 30 2 *", t - days(3000), t, 0},
      {", * * * *", t - days(3000), t, 0},
      {"0 0 29 2 *", at(2096, 3, 1, 0, 0, 0, 0s), at(2104, 2, 29, 0, 0, 0, 0s), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(countActivations(testSchedule(c.schedule), c.after, c.upTo, *utc).count, c.count)
        << c.schedule << " after " << localText(c.after, *utc) << " up to " << localText(c.upTo, *utc);
  }
}

}  // namespace
}  // namespace orbilet
