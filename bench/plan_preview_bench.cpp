// What the preview's marks of clock changes cost when no change lies in the
// range: the preview of 100 activations against the same 100 found and kept
// by the bare search, in New York in summer. The preview also allocates its
// list on each call; the baseline reuses one.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "plan/plan.h"
#include "plan/preview.h"
#include "schedule/match_schedule.h"
#include "schedule/next_activation.h"
#include "schedule/time_zone.h"

namespace orbilet {
namespace {

constexpr int activations = 100;

const TimeZone& summerZone() {
  static const ZonePtr zone = [] {
    auto found = lookupZone("America/New_York");
    if (!found) std::abort();
    return *found;
  }();
  return *zone;
}

const Instant start = std::chrono::sys_days{std::chrono::year{2025} / 6 / 1} + std::chrono::hours(12);

// The baseline: each activation found from the one before, and kept.
void bareSearch(benchmark::State& state, const char* text) {
  const MatchSchedule schedule = *parseSchedule(text);
  std::vector<Instant> found;
  found.reserve(activations);
  for (auto _ : state) {
    found.clear();
    Instant reference = start;
    for (int i = 0; i < activations; ++i)
      found.push_back(reference = *nextActivation(schedule, reference, summerZone()));
    benchmark::DoNotOptimize(found.data());
  }
}

void preview(benchmark::State& state, const char* text) {
  const MatchSchedule schedule = *parseSchedule(text);
  for (auto _ : state) {
    ActivationPreview found = previewActivations(schedule, start, activations, summerZone());
    benchmark::DoNotOptimize(found.entries.data());
  }
}

// The whole program's text for the same schedule and count, for scale.
void planText(benchmark::State& state, const char* text) {
  const PlanContext context{summerZone(), start};
  const std::vector<std::string> args = {"--schedule", text, "--count", std::to_string(activations)};
  std::ostringstream out, err;
  for (auto _ : state) {
    out.str("");
    benchmark::DoNotOptimize(runPlan(args, context, out, err));
  }
}

const bool registered = [] {
  // 100 runs in eight hours, and 100 days from June to September.
  for (const char* text : {"*/5 * * * *", "0 9 * * *"}) {
    benchmark::RegisterBenchmark((std::string("planBareSearch/") + text).c_str(), bareSearch, text);
    benchmark::RegisterBenchmark((std::string("planPreview/") + text).c_str(), preview, text);
    benchmark::RegisterBenchmark((std::string("planText/") + text).c_str(), planText, text);
  }
  return true;
}();

}  // namespace
}  // namespace orbilet
