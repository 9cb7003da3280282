/*
 * Times parseSchedule on a range of schedule texts, each registered during static initialization
 * as a benchmark named after its text.
 */
#include <benchmark/benchmark.h>

#include "schedule/match_schedule.h"

namespace orbilet {
namespace {

void parseOne(benchmark::State& state, const char* text) {
  for (auto _ : state) {
    Expected<MatchSchedule> parsed = parseSchedule(text);
    benchmark::DoNotOptimize(parsed);
  }
}

const bool registered = [] {
  for (const char* text :
       {"* * * * *", "*/5 * * * *", "0 0 * * *", "30 2 * * *", "0 9 * * 1-5", "0 0 13 * 5", "0 0 31 * *", "15 10 1 1 *",
        "0 0 29 2 *", "0,15,30,45 8-18/2 * jan-jun mon-fri", "0 0 * * 7"}) {
    // Only the pointer `text` is kept until the benchmark runs, so the texts must be string
    // literals or live as long.
    benchmark::RegisterBenchmark((std::string("parseSchedule/") + text).c_str(), parseOne, text);
  }
  return true;
}();

}  // namespace
}  // namespace orbilet
