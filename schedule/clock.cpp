#include "schedule/clock.h"

#include <algorithm>

#include "base/mutex.h"
#include "base/no_destructor.h"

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
  TimerWake wait(nanoseconds duration) override EXCLUDES(mu_) {
    const steady_clock::time_point deadline = steady_clock::now() + std::max(duration, nanoseconds::zero());
    MutexLock lock(mu_);
    // Nothing but stop() notifies: the thread sleeps until the deadline or
    // the stop, with no polling in between.
    if (wake_.waitUntil(mu_, deadline, [&]() REQUIRES(mu_) { return stopped_; })) return TimerWake{true, {}};
    return TimerWake{false, std::max(nanoseconds(steady_clock::now() - deadline), nanoseconds::zero())};
  }

  void stop() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    stopped_ = true;
    wake_.notifyAll();
  }

 private:
  Mutex mu_;
  CondVar wake_;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::shared_ptr<WallClock> systemClock() {
  // Never destroyed, like the zone: detached runs may ask for it while the
  // process ends.
  static const NoDestructor<std::shared_ptr<WallClock>> clock(std::make_shared<SystemClock>());
  return *clock;
}

// A new timer for each call, because stopping one is permanent.
std::shared_ptr<OneShotTimer> steadyTimer() { return std::make_shared<SteadyTimer>(); }

}  // namespace orbilet
