#pragma once
// Shared by the native tests and the Windows zone test: schedules for tests
// and the daylight-saving cases of New York and Berlin.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "schedule/match_schedule.h"
#include "schedule/next_activation.h"
#include "tests/schedule/zone_testing.h"

namespace orbilet::testing_support {

// The schedule of a text that must parse.
inline MatchSchedule testSchedule(const std::string& text) {
  auto schedule = parseSchedule(text);
  if (!schedule) {
    ADD_FAILURE() << "'" << text << "': " << schedule.error().text();
    return MatchSchedule{};
  }
  return *schedule;
}

// A local time with the offset it is read at.
struct LocalTime {
  int year;
  unsigned month, day;
  int hour, minute, second;
  std::chrono::seconds offset;
  Instant instant() const { return at(year, month, day, hour, minute, second, offset); }
};

// From `reference`, the activations `expected` one after the other, each the
// reference of the next; an empty `expected` means none.
struct ActivationCase {
  const char* zone;
  const char* schedule;
  LocalTime reference;
  std::vector<LocalTime> expected;
};

inline void expectActivations(const ActivationCase& c, const TimeZone& zone) {
  const MatchSchedule schedule = testSchedule(c.schedule);
  Instant reference = c.reference.instant();
  const std::string title = std::string(c.zone) + " '" + c.schedule + "' from " + localText(reference, zone);
  if (c.expected.empty()) {
    auto got = nextActivation(schedule, reference, zone);
    EXPECT_FALSE(got.has_value()) << title << ": got " << localText(*got, zone);
  }
  for (const LocalTime& want : c.expected) {
    auto got = nextActivation(schedule, reference, zone);
    if (!got) {
      ADD_FAILURE() << title << ": none, expected " << localText(want.instant(), zone);
      return;
    }
    if (*got != want.instant()) {
      ADD_FAILURE() << title << ": got " << localText(*got, zone) << ", expected " << localText(want.instant(), zone);
      return;
    }
    reference = *got;
  }
}

// The activations in [from, to).
inline int countActivations(const char* schedule, const TimeZone& zone, Instant from, Instant to) {
  const MatchSchedule s = testSchedule(schedule);
  int count = 0;
  for (auto t = nextActivation(s, from - std::chrono::seconds(1), zone); t && *t < to;
       t = nextActivation(s, *t, zone)) {
    ++count;
  }
  return count;
}

using namespace std::chrono_literals;

// Clocks forward and back at 02:00 in New York (2025-03-09, 2025-11-02);
// forward at 02:00 and back at 03:00 in Berlin (2025-03-30, 2025-10-26).
inline const std::vector<ActivationCase>& newYorkAndBerlinCases() {
  static const std::vector<ActivationCase> cases = {
      {"America/New_York", "30 2 * * *", {2025, 3, 8, 12, 0, 0, -5h}, {{2025, 3, 10, 2, 30, 0, -4h}}},
      {"America/New_York",
       "0 * * * *",
       {2025, 3, 9, 1, 30, 0, -5h},
       {{2025, 3, 9, 3, 0, 0, -4h}, {2025, 3, 9, 4, 0, 0, -4h}}},
      {"America/New_York",
       "30 1 * * *",
       {2025, 11, 1, 12, 0, 0, -4h},
       {{2025, 11, 2, 1, 30, 0, -4h}, {2025, 11, 2, 1, 30, 0, -5h}, {2025, 11, 3, 1, 30, 0, -5h}}},
      {"America/New_York",
       "*/30 1 * * *",
       {2025, 11, 1, 12, 0, 0, -4h},
       {{2025, 11, 2, 1, 0, 0, -4h},
        {2025, 11, 2, 1, 30, 0, -4h},
        {2025, 11, 2, 1, 0, 0, -5h},
        {2025, 11, 2, 1, 30, 0, -5h},
        {2025, 11, 3, 1, 0, 0, -5h}}},
      {"America/New_York", "59 1 * * *", {2025, 11, 2, 1, 59, 0, -4h}, {{2025, 11, 2, 1, 59, 0, -5h}}},
      {"America/New_York", "0 2 * * *", {2025, 11, 2, 1, 59, 59, -4h}, {{2025, 11, 2, 2, 0, 0, -5h}}},
      {"America/New_York", "0 0 9 3 *", {2024, 3, 9, 0, 0, 0, -5h}, {{2025, 3, 9, 0, 0, 0, -5h}}},
      {"Europe/Berlin", "30 2 * * *", {2025, 3, 29, 12, 0, 0, 1h}, {{2025, 3, 31, 2, 30, 0, 2h}}},
      {"Europe/Berlin",
       "30 2 * * *",
       {2025, 10, 25, 12, 0, 0, 2h},
       {{2025, 10, 26, 2, 30, 0, 2h}, {2025, 10, 26, 2, 30, 0, 1h}, {2025, 10, 27, 2, 30, 0, 1h}}},
      {"Europe/Berlin", "0 3 * * *", {2025, 3, 30, 1, 59, 59, 1h}, {{2025, 3, 30, 3, 0, 0, 2h}}},
      {"Europe/Berlin",
       "*/20 2 * * *",
       {2025, 10, 26, 1, 0, 0, 2h},
       {{2025, 10, 26, 2, 0, 0, 2h},
        {2025, 10, 26, 2, 20, 0, 2h},
        {2025, 10, 26, 2, 40, 0, 2h},
        {2025, 10, 26, 2, 0, 0, 1h},
        {2025, 10, 26, 2, 20, 0, 1h},
        {2025, 10, 26, 2, 40, 0, 1h}}},
  };
  return cases;
}

// 23 runs of '0 * * * *' on the days clocks go forward, 25 when they go back.
struct DayCount {
  const char* zone;
  LocalTime dayStart, nextDayStart;
  int count;
};

inline const std::vector<DayCount>& newYorkAndBerlinCounts() {
  static const std::vector<DayCount> counts = {
      {"America/New_York", {2025, 3, 9, 0, 0, 0, -5h}, {2025, 3, 10, 0, 0, 0, -4h}, 23},
      {"America/New_York", {2025, 11, 2, 0, 0, 0, -4h}, {2025, 11, 3, 0, 0, 0, -5h}, 25},
      {"America/New_York", {2025, 11, 3, 0, 0, 0, -5h}, {2025, 11, 4, 0, 0, 0, -5h}, 24},
      {"Europe/Berlin", {2025, 3, 30, 0, 0, 0, 1h}, {2025, 3, 31, 0, 0, 0, 2h}, 23},
      {"Europe/Berlin", {2025, 10, 26, 0, 0, 0, 2h}, {2025, 10, 27, 0, 0, 0, 1h}, 25},
  };
  return counts;
}

}  // namespace orbilet::testing_support
