/*
 * Times nextActivation over a range of schedules, beside a floor computed by hand and the C
 * library's localtime_r and mktime, all in New York time. The search and the floor step through a
 * list of start instants built before the timed loop, so neither parsing nor list building is
 * measured. Registration happens while globals are initialized, so that a benchmark's name can
 * carry its schedule's text.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "schedule/match_schedule.h"
#include "schedule/next_activation.h"
#include "schedule/time_zone.h"

namespace orbilet {
namespace {

using std::chrono::seconds;
using std::chrono::sys_days;

// 1,000 instants spread over `years` years from 1 January of `firstYear`,
// at odd times of day.
std::vector<Instant> references(int firstYear, int years) {
  const auto from = sys_days{std::chrono::year{firstYear} / 1 / 1};
  const long long span = (sys_days{std::chrono::year{firstYear + years} / 1 / 1} - from) / seconds(1);
  std::vector<Instant> list;
  // Multiplying before dividing keeps the spacing even. For two years from 2025 the span is
  // 63072000 s, so i = 1 gives 63072 + 719 = 63791 s.
  for (long long i = 0; i < 1000; ++i) list.push_back(from + seconds(span * i / 1000 + (i * 7919) % 3600));
  return list;
}

// The static pointer keeps the zone alive for the returned reference, and the lookup is done once.
const TimeZone& newYork() {
  static const ZonePtr zone = [] {
    auto found = lookupZone("America/New_York");
    if (!found) std::abort();
    return *found;
  }();
  return *zone;
}

void nextOne(benchmark::State& state, const char* text, int firstYear, int years) {
  auto schedule = parseSchedule(text);
  if (!schedule) {
    state.SkipWithError(schedule.error().text().c_str());
    return;
  }
  const std::vector<Instant> from = references(firstYear, years);
  std::size_t i = 0;
  for (auto _ : state) {
    auto next = nextActivation(*schedule, from[i], newYork());
    // An empty result is passed on as 0, so a schedule without a next activation can be timed too.
    benchmark::DoNotOptimize(next ? next->time_since_epoch().count() : 0);
    if (++i == from.size()) i = 0;
  }
}

// The floor for '*/5 * * * *': the next multiple of five minutes of local
// time in the zone's period, which is kept from one call to the next; only a
// result past the period's end takes the full search.
void floorEveryFive(benchmark::State& state) {
  const MatchSchedule schedule = *parseSchedule("*/5 * * * *");
  const std::vector<Instant> from = references(2025, 2);
  // Begin after end makes an empty period, so the first pass has to fetch a real one.
  ZonePeriod period{seconds(0), std::chrono::sys_seconds::max(), std::chrono::sys_seconds::min()};
  std::size_t i = 0;
  for (auto _ : state) {
    const auto first = std::chrono::floor<seconds>(from[i]) + seconds(1);
    if (!(period.begin <= first && first < period.end)) period = newYork().periodAt(first);
    const auto local = (first + period.offset).time_since_epoch().count();
    // Rounds up in local time, then goes back to UTC. `first` is already a second past the
    // reference, so 12:04:59 gives 12:05:00 but 12:05:00 gives 12:10:00.
    const auto next = std::chrono::sys_seconds(seconds((local + 299) / 300 * 300)) - period.offset;
    Instant result = next < period.end ? Instant(next) : *nextActivation(schedule, from[i], newYork());
    benchmark::DoNotOptimize(result);
    if (++i == from.size()) i = 0;
  }
}

// localtime_r need not read TZ itself, so tzset has to follow setenv.
void setNewYork() {
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
}

void localtimeOne(benchmark::State& state) {
  setNewYork();
  std::time_t t = 1735689600;  // 2025-01-01
  for (auto _ : state) {
    std::tm fields{};
    benchmark::DoNotOptimize(::localtime_r(&t, &fields));
    // The step is one second over a thousandth of the two years, so the time of day keeps
    // shifting.
    t = t < 1798761600 ? t + 63073 : 1735689600;
  }
}

void mktimeOne(benchmark::State& state) {
  setNewYork();
  int i = 0;
  for (auto _ : state) {
    // Built anew on each pass because mktime normalizes the fields it is given. Days stop at 28 to
    // exist in every month, and -1 leaves daylight saving to mktime.
    std::tm fields{};
    fields.tm_year = 125 + i % 2;
    fields.tm_mon = i % 12;
    fields.tm_mday = 1 + i % 28;
    fields.tm_hour = i % 24;
    fields.tm_isdst = -1;
    benchmark::DoNotOptimize(std::mktime(&fields));
    ++i;
  }
}

const bool registered = [] {
  for (const char* text : {"* * * * *", "*/5 * * * *", "0 0 * * *", "30 2 * * *", "0 9 * * 1-5", "0 0 13 * 5",
                           "0 0 31 * *", "15 10 1 1 *", "0 0 29 2 *", ", * * * *", "0 0 30 2 *"}) {
    benchmark::RegisterBenchmark((std::string("nextActivation/") + text).c_str(), nextOne, text, 2025, 2);
  }
  // 2100 is not a leap year, so the search from 2097 has to reach 2104.
  benchmark::RegisterBenchmark("nextActivation/0 0 29 2 * (from 2097)", nextOne, "0 0 29 2 *", 2097, 1);
  benchmark::RegisterBenchmark("floor/*/5 * * * *", floorEveryFive);
  benchmark::RegisterBenchmark("localtime_r", localtimeOne);
  benchmark::RegisterBenchmark("mktime", mktimeOne);
  return true;
}();

}  // namespace
}  // namespace orbilet
