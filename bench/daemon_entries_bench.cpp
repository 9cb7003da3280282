// The memory a loaded task costs the daemon: its runner's entry and the task
// that entry's callbacks and runs share, as the daemon's own load builds
// them from a task file in memory. The baseline, in the same run, is a
// runner entry whose task holds the command alone and does nothing: the
// least a task can cost. The ratio of the two shows any growth of the
// daemon's own record.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "daemon/daemon.h"
#include "daemon/log.h"
#include "daemon/task_file.h"
#include "schedule/schedule_runner.h"
#include "tests/daemon/memory_source_testing.h"

namespace orbilet {
namespace {

using namespace std::chrono;

// The bytes the allocator has handed out and not been given back: memory
// freed by an earlier benchmark and then reused does not hide a growth, as
// it would in the resident size. Large blocks (a runner's vector of
// entries) are mapped apart and counted apart.
double heapBytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// A clock that stands still and a timer that waits until stopped: nothing
// ever comes due.
class StillClock final : public WallClock {
 public:
  Instant now() const override { return sys_days(2026y / December / 15d) + 10h + 15min + 30s; }
};
class StoppedOnlyTimer final : public OneShotTimer {
 public:
  TimerWake wait(nanoseconds) override {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stopped_; });
    return TimerWake{true, {}};
  }
  void stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

std::unique_ptr<ScheduleRunner> stillRunner() {
  return std::make_unique<ScheduleRunner>(std::make_shared<StillClock>(), std::make_shared<StoppedOnlyTimer>(),
                                          utcZone());
}

using testing_support::MemorySource;

// `count` lines of every-minute tasks, each with its own command of
// `commandBytes` bytes (at least those of "echo <number>").
std::string taskFile(int count, std::size_t commandBytes) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string command = "echo " + std::to_string(i);
    if (command.size() < commandBytes) command.append(commandBytes - command.size(), 'y');
    text += "* * * * * " + command + "\n";
  }
  return text;
}

// Heap bytes per task of a daemon that has loaded `text`.
double daemonBytesPerTask(const std::string& text, int count) {
  DaemonParts parts;
  parts.openTaskFile = [&text](bool) -> Expected<std::unique_ptr<ByteSource>> {
    return std::unique_ptr<ByteSource>(std::make_unique<MemorySource>(text));
  };
  parts.newRunner = stillRunner;
  parts.zone = [] { return utcZone(); };
  parts.run = [](const std::string&, const RunOptions&) { return RunResult{}; };
  parts.threads = systemThreads();
  const double before = heapBytes();
  Daemon daemon(std::move(parts));
  daemon.load();
  return (heapBytes() - before) / count;
}

// A task that holds its command and does nothing.
class CommandOnly final : public RunnerTask {
 public:
  explicit CommandOnly(std::string command) : command_(std::move(command)) {}
  void run(Instant) override { benchmark::DoNotOptimize(command_.data()); }

 private:
  const std::string command_;
};

// Heap bytes per task of a runner whose entries each hold a CommandOnly,
// read from `text` the same way.
double baselineBytesPerTask(const std::string& text, int count) {
  const double before = heapBytes();
  std::unique_ptr<ScheduleRunner> runner = stillRunner();
  MemorySource source(text);
  readTaskLines(
      source,
      [&runner](const std::string& scheduleText, const std::string& command, const TaskSettings&) {
        return runner->add(scheduleText, std::make_shared<CommandOnly>(command));
      },
      [](const std::string&, std::optional<long long>) {});
  if (!runner->start().ok()) std::abort();
  return (heapBytes() - before) / count;
}

void BM_DaemonEntryMemory(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string text = taskFile(count, static_cast<std::size_t>(state.range(1)));
  // The log's lines (one a task) go nowhere.
  setLogWriter([](std::string_view) {});
  double daemon = 0, baseline = 0;
  for (auto _ : state) {
    baseline = baselineBytesPerTask(text, count);
    daemon = daemonBytesPerTask(text, count);
  }
  setLogWriter({});
  state.counters["bytes_per_task"] = daemon;
  state.counters["baseline_bytes_per_task"] = baseline;
  state.counters["ratio_to_baseline"] = daemon / baseline;
  // The line's own text, without its newline.
  state.counters["text_bytes_per_task"] = static_cast<double>(text.size() - static_cast<std::size_t>(count)) / count;
}
BENCHMARK(BM_DaemonEntryMemory)->Args({100'000, 0})->Args({100'000, 100})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbilet
