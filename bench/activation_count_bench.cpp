#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "schedule/activation_count.h"
#include "schedule/match_schedule.h"
#include "schedule/next_activation.h"
#include "schedule/time_zone.h"

namespace orbilet {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

const TimeZone& newYork() {
  static const ZonePtr zone = [] {
    auto found = lookupZone("America/New_York");
    if (!found) std::abort();
    return *found;
  }();
  return *zone;
}

// What a step forward of the clock passed over, from 2005-01-01 00:00:30 on
// for `span`, counted in New York.
void countOver(benchmark::State& state, const char* text, std::chrono::nanoseconds span) {
  const MatchSchedule schedule = *parseSchedule(text);
  const Instant after = sys_days{2005y / 1 / 1} + 30s;
  for (auto _ : state) benchmark::DoNotOptimize(countActivations(schedule, after, after + span, newYork()).count);
}

// The same, walking nextActivation from one activation to the next: the
// earlier way, for one day.
void walkOver(benchmark::State& state, const char* text, std::chrono::nanoseconds span) {
  const MatchSchedule schedule = *parseSchedule(text);
  const Instant after = sys_days{2005y / 1 / 1} + 30s;
  for (auto _ : state) {
    std::int64_t count = 0;
    for (std::optional<Instant> t = nextActivation(schedule, after, newYork()); t && *t <= after + span;
         t = nextActivation(schedule, *t, newYork())) {
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
}

const bool registered = [] {
  constexpr auto twentyYears = std::chrono::nanoseconds(sys_days{2025y / 1 / 1} - sys_days{2005y / 1 / 1});
  for (const char* text : {"* * * * *", "*/5 9-17 * * 1-5", "0 0 29 2 *"}) {
    benchmark::RegisterBenchmark((std::string("countActivations/20 years/") + text).c_str(), countOver, text,
                                 twentyYears);
  }
  // A wake on time: the stretch holds the one activation due.
  benchmark::RegisterBenchmark("countActivations/30 s/* * * * *", countOver, "* * * * *", 30s);
  benchmark::RegisterBenchmark("walk/1 day/* * * * *", walkOver, "* * * * *", 24h);
  return true;
}();

}  // namespace
}  // namespace orbilet
