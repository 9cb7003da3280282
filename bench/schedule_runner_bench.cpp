// The schedule runner's cost: starting many entries due at one instant, and
// the CPU its loop uses while it waits.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "schedule/schedule_runner.h"

namespace orbilet {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A wall clock and timer driven by hand: each wait lasts until fire().
class FakeTime final : public WallClock, public OneShotTimer {
 public:
  explicit FakeTime(Instant start) : now_(start) {}

  Instant now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  TimerWake wait(nanoseconds) override {
    std::unique_lock lock(mu_);
    const int mine = ++waits_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return fired_ >= mine || stopped_; });
    return TimerWake{fired_ < mine, 0ns};
  }

  void stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    changed_.notify_all();
  }

  // Waits until the loop has begun its `count`th wait.
  void awaitWait(int count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return waits_ >= count; });
  }

  void fire(Instant wall) {
    std::lock_guard lock(mu_);
    now_ = wall;
    ++fired_;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  Instant now_;
  int waits_ = 0;
  int fired_ = 0;
  bool stopped_ = false;
};

// From the timer's expiry to the start of the last of 10,000 empty actions
// due at the same minute.
void BM_RunnerStartsEntriesDueTogether(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const Instant start = sys_days(2024y / March / 5d) + 10h + 15min + 30s;
  for (auto _ : state) {
    auto time = std::make_shared<FakeTime>(start);
    ScheduleRunner runner(time, time, utcZone());
    std::atomic<int> started{0};
    std::mutex mu;
    std::condition_variable allStarted;
    steady_clock::time_point lastStart;
    for (int i = 0; i < count; ++i) {
      const Status added = runner.add("* * * * *", [&] {
        if (started.fetch_add(1) + 1 != count) return;
        std::lock_guard lock(mu);
        lastStart = steady_clock::now();
        allStarted.notify_all();
      });
      if (!added.ok()) std::abort();
    }
    if (!runner.start().ok()) std::abort();
    time->awaitWait(1);
    const steady_clock::time_point expiry = steady_clock::now();
    time->fire(start + 30s);
    {
      std::unique_lock lock(mu);
      allStarted.wait(lock, [&] { return started.load() == count && lastStart != steady_clock::time_point(); });
    }
    state.SetIterationTime(duration<double>(lastStart - expiry).count());
    // The loop's own pass ends with its next wait; only then may it go.
    time->awaitWait(2);
    runner.stop();
    // Let the last action threads leave before the next round.
    std::this_thread::sleep_for(20ms);
  }
  state.counters["entries"] = count;
}
BENCHMARK(BM_RunnerStartsEntriesDueTogether)
    ->Arg(10'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The floor under the figure above: starting the same number of empty
// actions on new threads, with no runner around them.
void BM_BareThreadStarts(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::atomic<int> started{0};
    const std::function<void()> action = [&] { started.fetch_add(1); };
    const steady_clock::time_point begun = steady_clock::now();
    for (int i = 0; i < count; ++i) std::thread(action).detach();
    while (started.load() != count) std::this_thread::yield();
    state.SetIterationTime(duration<double>(steady_clock::now() - begun).count());
    std::this_thread::sleep_for(20ms);
  }
}
BENCHMARK(BM_BareThreadStarts)->Arg(10'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The process's CPU time while a runner on the real clock waits for 10 s
// with entries none of which is due in that time.
void BM_RunnerIdleCpu(benchmark::State& state) {
  for (auto _ : state) {
    ScheduleRunner runner;
    for (int i = 0; i < 1000; ++i) {
      if (!runner.add("0 0 1 1 *", [] {}).ok()) std::abort();
    }
    if (!runner.start().ok()) std::abort();
    std::this_thread::sleep_for(200ms);  // the loop's first pass
    const std::clock_t before = std::clock();
    const auto begun = steady_clock::now();
    std::this_thread::sleep_for(10s);
    const std::clock_t after = std::clock();
    state.SetIterationTime(duration<double>(steady_clock::now() - begun).count());
    state.counters["cpu_ms"] = 1000.0 * double(after - before) / CLOCKS_PER_SEC;
    runner.stop();
  }
}
BENCHMARK(BM_RunnerIdleCpu)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace orbilet
