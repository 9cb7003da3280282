#include "schedule/clock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace orbilet {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

class SystemClock final : public WallClock {
 public:
  Instant now() const override { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }
};

class SteadyTimer final : public OneShotTimer {
 public:
  TimerWake wait(nanoseconds duration) override {
    const steady_clock::time_point deadline = steady_clock::now() + std::max(duration, nanoseconds::zero());
    std::unique_lock lock(mu_);
    // Nothing but stop() notifies: the thread sleeps until the deadline or
    // the stop, with no polling in between.
    if (wake_.wait_until(lock, deadline, [&] { return stopped_; })) return TimerWake{true, {}};
    return TimerWake{false, std::max(nanoseconds(steady_clock::now() - deadline), nanoseconds::zero())};
  }

  void stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    wake_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<WallClock> systemClock() {
  static const std::shared_ptr<WallClock> clock = std::make_shared<SystemClock>();
  return clock;
}

std::shared_ptr<OneShotTimer> steadyTimer() { return std::make_shared<SteadyTimer>(); }

}  // namespace orbilet
