#pragma once
// The wall clock and the one-shot timer that the schedule runner waits on.
// Both come in through interfaces, so that tests drive time by hand.

#include <chrono>
#include <memory>

#include "schedule/time_zone.h"

namespace orbilet {

class WallClock {
 public:
  virtual ~WallClock() = default;
  // The current wall-clock time. Any thread may call it.
  virtual Instant now() const = 0;
};

// How a wait on a one-shot timer ended.
struct TimerWake {
  // The timer was stopped before it fell due.
  bool stopped = false;
  // On expiry: the delay between the timer falling due and the waiter
  // waking. Never negative.
  std::chrono::nanoseconds late{0};
};

// A timer that measures elapsed time, not wall-clock time: setting the wall
// clock while it runs neither hastens nor delays it.
class OneShotTimer {
 public:
  virtual ~OneShotTimer() = default;
  // Arms the timer for `duration` and waits until it falls due or until the
  // timer is stopped, whichever comes first. A duration of zero or less
  // falls due at once. One thread waits at a time.
  virtual TimerWake wait(std::chrono::nanoseconds duration) = 0;
  // Ends the wait in progress at once, and every later wait as soon as it
  // begins: a stopped timer stays stopped. Any thread may call it.
  virtual void stop() = 0;
};

// The system's wall clock.
std::shared_ptr<WallClock> systemClock();

// A timer on the steady clock. It costs no CPU while it waits and wakes as
// soon as it is stopped. The runner never asks it for more than a
// minute, so a wait never spans long enough to overflow a millisecond count.
std::shared_ptr<OneShotTimer> steadyTimer();

}  // namespace orbilet
