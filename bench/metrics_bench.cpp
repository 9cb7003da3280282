// What the metrics file costs at 10,000 tasks: making its text and putting it
// in place, against the baseline of writing the lines the same runs put in
// the log (three per run: "Executing", an error or the output, and the
// output's text); and what the counting adds to one run, against the
// baseline of starting and ending a run's thread.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics/file_replace.h"
#include "metrics/task_metrics.h"
#include "schedule/time_zone.h"

namespace orbilet {
namespace {

constexpr int taskCount = 10'000;

// Metrics of 10,000 every-minute tasks, each of which has run once.
struct Loaded {
  Loaded() {
    metrics.beginLoad();
    for (int i = 0; i < taskCount; ++i) {
      tasks.push_back(
          metrics.task("* * * * *", "C:\\jobs\\sync.cmd --target \\\\server\\share\\folder" + std::to_string(i)));
      metrics.accept(tasks.back());
    }
    metrics.endLoad(taskCount, 0);
    for (const TaskHandle& task : tasks) metrics.runEnded(task, metrics.runStarted(task), {false, 0});
  }
  TaskMetrics metrics{systemClock(), fixedZoneSource(utcZone()), [] {}};
  std::vector<TaskHandle> tasks;
};

std::string scratchFile(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

// The baseline: the log lines of the same 10,000 runs, written to a file.
void BM_LogLinesOf10000Runs(benchmark::State& state) {
  const std::string path = scratchFile("orbilet-bench-log.txt");
  for (auto _ : state) {
    std::FILE* log = std::fopen(path.c_str(), "w");
    for (int i = 0; i < taskCount; ++i) {
      std::fprintf(log, "2026/12/16 10:00:00 Executing: C:\\jobs\\sync.cmd --target \\\\server\\share\\folder%d\n", i);
      std::fprintf(log,
                   "2026/12/16 10:00:01 Output for C:\\jobs\\sync.cmd --target \\\\server\\share\\folder%d: "
                   "         1 file(s) copied.\n",
                   i);
      std::fprintf(log,
                   "2026/12/16 10:00:01 Output for C:\\jobs\\sync.cmd --target \\\\server\\share\\folder%d: "
                   "done\n",
                   i);
    }
    std::fclose(log);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_LogLinesOf10000Runs)->Unit(benchmark::kMillisecond);

void BM_MetricsTextOf10000Tasks(benchmark::State& state) {
  Loaded loaded;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = loaded.metrics.text();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsTextOf10000Tasks)->Unit(benchmark::kMillisecond);

// One whole write: the text made and put in place.
void BM_MetricsWriteOf10000Tasks(benchmark::State& state) {
  Loaded loaded;
  const std::string path = scratchFile("orbilet-bench.prom");
  for (auto _ : state) {
    if (!replaceFile(path, loaded.metrics.text(), std::chrono::milliseconds(0)).ok()) std::abort();
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_MetricsWriteOf10000Tasks)->Unit(benchmark::kMillisecond);

// The baseline of a run: a thread started and joined, as the runner starts
// each run on a thread of its own.
void BM_RunThread(benchmark::State& state) {
  for (auto _ : state) std::thread([] {}).join();
}
BENCHMARK(BM_RunThread)->Unit(benchmark::kMicrosecond);

// What the metrics add to that run: its start and end counted.
void BM_RunCounted(benchmark::State& state) {
  Loaded loaded;
  std::size_t i = 0;
  for (auto _ : state) {
    const TaskHandle& task = loaded.tasks[i++ % loaded.tasks.size()];
    loaded.metrics.runEnded(task, loaded.metrics.runStarted(task), {false, 0});
  }
}
BENCHMARK(BM_RunCounted)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orbilet
