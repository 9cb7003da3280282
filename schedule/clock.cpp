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
  Instant now() const override {
    return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  }
};

class SteadyTimer final : public OneShotTimer {
 public:
  TimerWake wait(nanoseconds duration, std::stop_token stop) override {
    const steady_clock::time_point deadline = steady_clock::now() + std::max(duration, nanoseconds::zero());
    std::unique_lock lock(mu_);
    // Nothing but the stop ever notifies: the wait ends at the deadline or
    // when the stop callback wakes it, with no polling in between.
    wake_.wait_until(lock, stop, deadline, [] { return false; });
    if (stop.stop_requested()) return TimerWake{true, {}};
    return TimerWake{false, std::max(nanoseconds(steady_clock::now() - deadline), nanoseconds::zero())};
  }

 private:
  std::mutex mu_;
  std::condition_variable_any wake_;
};

}  // namespace

std::shared_ptr<WallClock> systemClock() {
  static const std::shared_ptr<WallClock> clock = std::make_shared<SystemClock>();
  return clock;
}

std::shared_ptr<OneShotTimer> steadyTimer() { return std::make_shared<SteadyTimer>(); }

}  // namespace orbilet
