#pragma once
// Random schedule texts of every field form and random references, half of
// them close to a change of offset, on which compareWithSystem runs the
// search and systemNext (system_next.h) side by side.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "schedule/match_schedule.h"
#include "schedule/next_activation.h"
#include "schedule/time_zone.h"
#include "tests/schedule/os_time.h"
#include "tests/schedule/system_next.h"
#include "tests/schedule/zone_testing.h"

namespace orbilet::testing_support {

// A random schedule text: every field "*" or "?" alone, rarely only commas,
// or a list of one to three items, each a number or a name, a range, a range
// with a step, a start with a step, "*" or "?" with a step, or "*".
class ScheduleTexts {
 public:
  explicit ScheduleTexts(std::uint64_t seed) : random_(seed) {}

  std::string next() {
    static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    static const char* const weekdays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    return field(0, 59, nullptr, 0) + " " + field(0, 23, nullptr, 0) + " " + field(1, 31, nullptr, 0) + " " +
           field(1, 12, months, 1) + " " + field(0, 6, weekdays, 0);
  }

  std::mt19937_64& random() { return random_; }

 private:
  int below(int n) { return static_cast<int>(random_() % static_cast<std::uint64_t>(n)); }
  int between(int lo, int hi) { return lo + below(hi - lo + 1); }

  std::string value(int v, const char* const* names, int first) {
    if (names == nullptr || below(2) == 0) return std::to_string(v);
    std::string name = names[v - first];
    if (below(4) == 0) name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
  }

  std::string field(int lo, int hi, const char* const* names, int first) {
    const int form = below(10);
    if (form < 3) return "*";
    if (form == 3) return "?";
    if (below(200) == 0) return ",";
    std::string text;
    const int items = between(1, 3);
    for (int i = 0; i < items; ++i) {
      if (i > 0) text += ",";
      const int a = between(lo, hi), b = between(a, hi);
      const int step = between(1, (hi - lo) / 2 + 1);
      switch (below(6)) {
        case 0:
          text += value(a, names, first);
          break;
        case 1:
          text += value(a, names, first) + "-" + value(b, names, first);
          break;
        case 2:
          text += value(a, names, first) + "-" + value(b, names, first) + "/" + std::to_string(step);
          break;
        case 3:
          text += (below(2) ? "*/" : "?/") + std::to_string(step);
          break;
        case 4:
          text += value(a, names, first) + "/" + std::to_string(step);
          break;
        default:
          text += below(2) ? "*" : value(a, names, first);
          break;
      }
    }
    return text;
  }

  std::mt19937_64 random_;
};

// Runs `cases` random schedules in `zone` (named `name` for the system),
// each from a random reference in [from, to) and then twice more from the
// activation found, comparing the search with systemNext. Half the
// references lie within two days of a change of offset of the zone. Gives
// the number of comparisons; every difference is a test failure (the first
// ten are shown).
inline long compareWithSystem(const std::string& name, const TimeZone& zone, int cases, std::uint64_t seed,
                              std::chrono::sys_seconds from, std::chrono::sys_seconds to) {
  using std::chrono::seconds;
  using std::chrono::sys_seconds;
  if (!useOsZone(name)) {
    ADD_FAILURE() << "the system cannot read the zone " << name;
    return 0;
  }
  ScheduleTexts texts(seed);
  std::mt19937_64& random = texts.random();
  const long long span = (to - from).count();
  long compared = 0;
  int differences = 0;
  for (int i = 0; i < cases; ++i) {
    const std::string text = texts.next();
    const auto schedule = parseSchedule(text);
    if (!schedule) {
      ADD_FAILURE() << "'" << text << "': " << schedule.error().text();
      continue;
    }
    sys_seconds base = from + seconds(static_cast<long long>(random() % static_cast<std::uint64_t>(span)));
    if (random() % 2 == 0) {
      const ZonePeriod period = zone.periodAt(base);
      if (period.end < to) base = period.end;
      base += seconds(static_cast<long long>(random() % (4 * 86400)) - 2 * 86400);
    }
    Instant reference = base;
    if (random() % 3 == 0) reference += std::chrono::nanoseconds(random() % 1000000000);
    for (int k = 0; k < 3; ++k) {
      const auto want = systemNext(*schedule, reference);
      const auto got = nextActivation(*schedule, reference, zone);
      ++compared;
      const bool same = want ? got && got->time_since_epoch() == seconds(*want) : !got;
      if (!same) {
        if (++differences <= 10) {
          ADD_FAILURE() << name << " '" << text << "' from " << localText(reference, zone) << ": got "
                        << (got ? localText(*got, zone) : "none") << ", the system reads "
                        << (want ? localText(sys_seconds(seconds(*want)), zone) : "none");
        }
        break;
      }
      if (!want) break;
      reference = sys_seconds(seconds(*want));
    }
  }
  if (differences > 10) ADD_FAILURE() << differences << " differences in " << name << " in all";
  return compared;
}

}  // namespace orbilet::testing_support
