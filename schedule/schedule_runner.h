#pragma once
// The schedule runner: holds entries, each a schedule and an action, and
// starts every entry's action on a thread of its own whenever its schedule
// comes due in the runner's time zone.
//
// Life of a runner: create, add entries, start, stop. Its loop reads the
// wall clock once at start and gives every entry its first activation
// strictly after that instant; then it sleeps until the earliest, starts
// every entry that is due (once, however many activations it passed), gives
// each of them its first activation after the instant at which the timer fell
// due, reads the clock again and sleeps until the next, until it is stopped.
// No single wait lasts more than a minute: a timer that measures elapsed time
// stops while the machine sleeps, so after each minute the loop looks at the
// wall clock again and treats an activation that it shows as reached like an
// expiry.
//
// Steps of the wall clock: at each wake the loop compares the wall clock with
// where the timer says it should be. A difference of stepTolerance or less is
// ordinary. A larger one is a step, told to the step listener (positive
// forward, negative back):
// - Forward (the clock set ahead, or a sleep or hibernation, or a wake that
//   came that late): every entry whose activations the step passed over runs
//   once, now, for the latest of them, and is told which it passed over.
// - Back: every entry gets its next activation from the new clock at once. A
//   step under correctionStep keeps what ran: an entry that runs at most once
//   in any hour does not run a local time again that it already ran (a daily
//   02:00 that ran does not run again after a step back from 02:30 to 01:30),
//   while one that runs several times an hour simply goes on at its next time
//   on the new clock. A step of correctionStep or more is a correction: every
//   entry follows the new clock from the step, with no memory of what ran.
//
// The zone comes from a zone source, asked at the loop's start and at every
// wake, so at least once a minute. When it gives another zone, every entry
// gets its first activation in the new zone after the previous look at the
// zone: nothing that ran before is run again, nothing due in the old zone
// alone runs, and what the new zone has due between that look and now runs
// at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "schedule/clock.h"
#include "schedule/match_schedule.h"
#include "schedule/time_zone.h"
#include "schedule/zone_source.h"

namespace orbilet {

// The activations an entry passed over while the clock stepped forward or the
// machine slept: it runs once, late, for the latest of them; the ones before
// it are missed.
struct PassedOver {
  Instant due;                // the latest, run late
  std::int64_t missed = 0;    // how many came before it, not run
  Instant firstMissed;        // the first and last of them, when any
  Instant lastMissed;
};

struct RunnerEntry {
  MatchSchedule schedule;
  // The next activation; none until the loop first computes it, and none
  // when the schedule has no further activation.
  std::optional<Instant> next;
  // Given the activation it runs for: the latest of the entry's activations
  // up to the wake that started it, the same instant on every machine that
  // runs the same schedule in the same zone.
  std::function<void(Instant due)> action;
  // Told, on the loop's thread, when an activation is missed because no
  // thread could be had for the action; may be empty.
  std::function<void(const Error&)> missed;
  // Told, on the loop's thread and before the late run starts, what a step
  // forward passed over; may be empty.
  std::function<void(const PassedOver&)> passedOver;
  // The instant from which `next` was last given: the entry's activations up
  // to it are done with.
  Instant doneUpTo;
};

// Told, on the loop's thread, of a step of the wall clock: forward when
// positive, back when negative.
using ClockStepListener = std::function<void(std::chrono::nanoseconds step)>;

// Starts `work` on a new thread: the thread, or the system's reason why none
// could be had.
using ThreadStarter = std::function<Expected<std::thread>(std::function<void()> work)>;

// Threads from the system (std::thread).
ThreadStarter systemThreads();

class ScheduleRunner {
 public:
  // An empty runner on the system's wall clock, a steady-clock timer and the
  // machine's local zone, followed as it changes.
  ScheduleRunner();
  // An empty runner on the given clock, timer and zone source, starting its
  // loop and its actions with `threads`. The timer is the runner's own: stop
  // stops it for good.
  ScheduleRunner(std::shared_ptr<WallClock> clock, std::shared_ptr<OneShotTimer> timer,
                 std::shared_ptr<ZoneSource> zones, ThreadStarter threads = systemThreads());
  // The same in a zone that never changes.
  ScheduleRunner(std::shared_ptr<WallClock> clock, std::shared_ptr<OneShotTimer> timer, ZonePtr zone,
                 ThreadStarter threads = systemThreads());
  // Stops the runner. Actions still running are not waited for.
  ~ScheduleRunner();

  ScheduleRunner(const ScheduleRunner&) = delete;
  ScheduleRunner& operator=(const ScheduleRunner&) = delete;

  // Parses `scheduleText` as a five-field schedule and appends an entry with
  // `action` (and `missed` and `passedOver`, see RunnerEntry). On a refusal
  // gives the parser's error unchanged and appends nothing. A runner that has
  // been started refuses every add: its entries belong to its loop.
  Status add(std::string_view scheduleText, std::function<void(Instant due)> action,
             std::function<void(const Error&)> missed = {}, std::function<void(const PassedOver&)> passedOver = {});
  // The same with an action that does not need its activation.
  Status add(std::string_view scheduleText, std::function<void()> action, std::function<void(const Error&)> missed = {},
             std::function<void(const PassedOver&)> passedOver = {});

  // Sets who is told of steps of the wall clock. Only before start.
  void onClockStep(ClockStepListener listener);

  // Launches the loop on a thread of its own and returns at once. Does
  // nothing on a runner that is running or stopped. If no thread can be had,
  // the runner stays as it was, nothing of it will ever run, and the
  // system's reason is given.
  Status start();

  // Hands a stop request to the loop and returns once the loop has taken it
  // and its thread has ended; from then on the runner starts no action.
  // Actions already started run on to their end on their own threads. Does
  // nothing on a runner that is not running, so it returns at once when
  // called twice or before start.
  void stop();

  // Longest single wait of the loop.
  static constexpr std::chrono::seconds maxWait{60};
  // The wait armed when no entry has a next activation: 100 000 hours.
  static constexpr std::chrono::nanoseconds idleWait = std::chrono::hours(100'000);
  // The wall clock may differ this much from the timer's measure without
  // being taken for a step (a time service's small corrections, a wake
  // delayed by a busy machine).
  static constexpr std::chrono::seconds stepTolerance{5};
  // A step back this long or longer is a correction of the clock.
  static constexpr std::chrono::hours correctionStep{3};

 private:
  enum class State { created, running, stopped };

  void loop();
  // The wall-clock instant from which to measure the next wait, after the
  // due entries, woken at `reading`, took `spent` on the steady clock to
  // start.
  Instant wallAfterStarting(Instant reading, std::chrono::nanoseconds spent) const;
  // Gives every entry its next activation after a step back to `now`.
  void followStepBack(Instant now, std::chrono::nanoseconds step, const TimeZone& zone);
  // Starts every entry due at `reference`; after a step forward each is told
  // first what it passed over.
  void startDue(Instant reference, bool steppedForward, const TimeZone& zone);

  const std::shared_ptr<WallClock> clock_;
  const std::shared_ptr<OneShotTimer> timer_;
  const std::shared_ptr<ZoneSource> zones_;
  const ThreadStarter threads_;

  // Guards state_ and loopThread_, and entries_ and stepListener_ until the
  // loop starts. From then on only the loop touches entries_.
  std::mutex guard_;
  std::vector<RunnerEntry> entries_;
  ClockStepListener stepListener_;
  State state_ = State::created;
  std::thread loopThread_;
};

}  // namespace orbilet
