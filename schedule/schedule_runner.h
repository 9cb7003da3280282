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
// - Back: every entry gets its next activation from the new clock at once;
//   an activation at the instant the wake stands for on the new clock (the
//   minute a whole-hour step lands on) is due and runs. A step under
//   correctionStep keeps what ran: an entry that runs at most once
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
//
// A reload replaces a runner by a new one: the new one resumes where the old
// one stopped (RunnerProgress), so that an activation that falls due while
// the task file is read runs once the new runner starts, an entry kept
// across the reload runs nothing twice and keeps its memory of what ran, and
// a step of the clock since the old runner's last look is seen as one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_starter.h"
#include "schedule/clock.h"
#include "schedule/match_schedule.h"
#include "schedule/time_zone.h"
#include "schedule/zone_source.h"

namespace orbilet {

// The activations an entry passed over while the clock stepped forward or the
// machine slept: it runs once, late, for the latest of them; the ones before
// it are missed.
struct PassedOver {
  Instant due;              // the latest, run late
  std::int64_t missed = 0;  // how many came before it, not run
  Instant firstMissed;      // the first and last of them, when any
  Instant lastMissed;
};

// What an entry does and is told, one object for all of it: a task of many
// thousands holds its texts once, here, however many callbacks use them.
// Shared with the threads of its runs, which may outlive the runner.
class RunnerTask {
 public:
  virtual ~RunnerTask() = default;
  // On a thread of its own, given the activation it runs for: the latest of
  // the entry's activations up to the wake that started it, the same instant
  // on every machine that runs the same schedule in the same zone.
  virtual void run(Instant due) = 0;
  // As run, for the latest activation that a step forward passed over,
  // which runs late.
  virtual void runLate(Instant due) { run(due); }
  // Told, on the loop's thread, when an activation is missed because no
  // thread could be had for the run.
  virtual void missed(const Error& why) { static_cast<void>(why); }
  // Told, on the loop's thread and before the late run starts, what a step
  // forward passed over.
  virtual void passedOver(const PassedOver& passed) { static_cast<void>(passed); }
  // Told, on the loop's thread, each time the entry's next activation is
  // given (none when its schedule has no further activation).
  virtual void scheduled(std::optional<Instant> next) { static_cast<void>(next); }
};

struct RunnerEntry {
  MatchSchedule schedule;
  // The next activation; none until the loop first computes it, and none
  // when the schedule has no further activation.
  std::optional<Instant> next;
  std::shared_ptr<RunnerTask> task;
  // The instant from which `next` was last given: the entry's activations up
  // to it are done with.
  Instant doneUpTo;
  // The entry's place in the order of adding.
  std::size_t order = 0;
};

// Where a stopped runner left off, for the runner that takes its place.
struct RunnerProgress {
  // Where the wall clock stood when the loop ended, by the steady clock's
  // measure from the loop's last look at it (so a step of the clock since
  // that look is not in it), and the steady clock then.
  Instant stoppedAt;
  std::chrono::steady_clock::time_point stoppedSteady;
  // For each entry in the order of adding: the instant up to which its
  // activations are done with. Given to resume, in the new runner's order:
  // none for an entry the old runner did not have.
  std::vector<std::optional<Instant>> doneUpTo;
};

// Told, on the loop's thread, of a step of the wall clock: forward when
// positive, back when negative.
using ClockStepListener = std::function<void(std::chrono::nanoseconds step)>;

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

  // Parses `scheduleText` as a five-field schedule and appends an entry
  // that runs `task`. On a refusal gives the parser's error unchanged and
  // appends nothing. A runner that has been started refuses every add: its
  // entries belong to its loop.
  Status add(std::string_view scheduleText, std::shared_ptr<RunnerTask> task) EXCLUDES(guard_);
  // The same with a task made of functions (see RunnerTask), any of them
  // but the action empty: for a few entries, since each function may be a
  // block of its own.
  Status add(std::string_view scheduleText, std::function<void(Instant due)> action,
             std::function<void(const Error&)> missed = {}, std::function<void(const PassedOver&)> passedOver = {},
             std::function<void(std::optional<Instant> next)> scheduled = {});
  // The same with an action that does not need its activation.
  Status add(std::string_view scheduleText, std::function<void()> action, std::function<void(const Error&)> missed = {},
             std::function<void(const PassedOver&)> passedOver = {});

  // Sets who is told of steps of the wall clock. Only before start.
  void onClockStep(ClockStepListener listener) EXCLUDES(guard_);

  // Sets what starts the actions' threads (by default the runner's own
  // ThreadStarter); it is called on the loop's thread for each run, and a
  // refusal is told to the entry like a thread that could not be had. Only
  // before start.
  void startActionsWith(ThreadStarter threads) EXCLUDES(guard_);

  // Launches the loop on a thread of its own and returns at once. Does
  // nothing on a runner that is running or stopped. If no thread can be had,
  // the runner stays as it was, nothing of it will ever run, and the
  // system's reason is given.
  Status start() EXCLUDES(guard_);

  // Starts like start, but where the runner `previous` stopped: an entry
  // with a done-up-to instant of its own (previous.doneUpTo, in this
  // runner's order of adding) takes its first activation after it, every
  // other entry its first after previous.stoppedAt; what fell due since then
  // runs at once, and a step of the clock since then is told and followed
  // at the first wake as if the old loop had gone on.
  Status resume(RunnerProgress previous) EXCLUDES(guard_);

  // Hands a stop request to the loop and returns once the loop has taken it
  // and its thread has ended; from then on the runner starts no action.
  // Actions already started run on to their end on their own threads. Gives
  // where the loop left off. Does nothing on a runner that is not running,
  // and gives nothing, so it returns at once when called twice or before
  // start.
  std::optional<RunnerProgress> stop() EXCLUDES(guard_);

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
  // Gives the entry its first activation after `from`.
  static void schedule(RunnerEntry& entry, Instant from, const TimeZone& zone);
  // Records a look at the wall clock, which read `wall`.
  void lookedAt(Instant wall);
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

  // Guards state_ and loopThread_, and the entries, the listener, the
  // action threads and the progress to resume from until the loop starts:
  // from then on they belong to the loop, which reads them without it (the
  // loop's start hands them over), so they carry no annotation.
  Mutex guard_;
  std::vector<RunnerEntry> entries_;
  ClockStepListener stepListener_;
  ThreadStarter actionThreads_;
  std::optional<RunnerProgress> resumeFrom_;
  // The loop's last look at the wall clock, by the wall and the steady
  // clock; only the loop touches them while it runs.
  Instant lookedWall_;
  std::chrono::steady_clock::time_point lookedSteady_;
  State state_ GUARDED_BY(guard_) = State::created;
  std::thread loopThread_ GUARDED_BY(guard_);
};

}  // namespace orbilet
