#include "schedule/schedule_runner.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <utility>

#include "schedule/activation_count.h"
#include "schedule/next_activation.h"

namespace orbilet {
namespace {

using std::chrono::nanoseconds;

// Earlier activations first; entries with none after every entry with one.
bool runsBefore(const RunnerEntry& a, const RunnerEntry& b) {
  if (!a.next) return false;
  if (!b.next) return true;
  return *a.next < *b.next;
}

// Runs the entry's task on a new thread that nothing joins or tracks; the
// thread shares the task. When no thread can be had, this activation of the
// entry is missed, and the task is told why.
void startAction(const RunnerEntry& entry, Instant due, bool late, const ThreadStarter& threads) {
  Expected<std::thread> thread = threads([task = entry.task, due, late] {
    if (late) {
      task->runLate(due);
    } else {
      task->run(due);
    }
  });
  if (thread) {
    thread->detach();
  } else {
    entry.task->missed(Error("the run could not be started: " + thread.error().text()));
  }
}

// A task made of functions.
class FunctionTask final : public RunnerTask {
 public:
  FunctionTask(std::function<void(Instant)> action, std::function<void(const Error&)> missed,
               std::function<void(const PassedOver&)> passedOver, std::function<void(std::optional<Instant>)> scheduled)
      : action_(std::move(action)),
        missed_(std::move(missed)),
        passedOver_(std::move(passedOver)),
        scheduled_(std::move(scheduled)) {}
  void run(Instant due) override {
    if (action_) action_(due);
  }
  void missed(const Error& why) override {
    if (missed_) missed_(why);
  }
  void passedOver(const PassedOver& passed) override {
    if (passedOver_) passedOver_(passed);
  }
  void scheduled(std::optional<Instant> next) override {
    if (scheduled_) scheduled_(next);
  }

 private:
  const std::function<void(Instant)> action_;
  const std::function<void(const Error&)> missed_;
  const std::function<void(const PassedOver&)> passedOver_;
  const std::function<void(std::optional<Instant>)> scheduled_;
};

}  // namespace

ScheduleRunner::ScheduleRunner() : ScheduleRunner(systemClock(), steadyTimer(), machineZone()) {}

ScheduleRunner::ScheduleRunner(std::shared_ptr<WallClock> clock, std::shared_ptr<OneShotTimer> timer,
                               std::shared_ptr<ZoneSource> zones, ThreadStarter threads)
    : clock_(std::move(clock)), timer_(std::move(timer)), zones_(std::move(zones)), threads_(std::move(threads)) {}

ScheduleRunner::ScheduleRunner(std::shared_ptr<WallClock> clock, std::shared_ptr<OneShotTimer> timer, ZonePtr zone,
                               ThreadStarter threads)
    : ScheduleRunner(std::move(clock), std::move(timer), fixedZoneSource(std::move(zone)), std::move(threads)) {}

ScheduleRunner::~ScheduleRunner() { stop(); }

Status ScheduleRunner::add(std::string_view scheduleText, std::function<void()> action,
                           std::function<void(const Error&)> missed,
                           std::function<void(const PassedOver&)> passedOver) {
  std::function<void(Instant)> withDue;
  if (action) withDue = [action = std::move(action)](Instant) { action(); };
  return add(scheduleText, std::move(withDue), std::move(missed), std::move(passedOver));
}

Status ScheduleRunner::add(std::string_view scheduleText, std::function<void(Instant due)> action,
                           std::function<void(const Error&)> missed, std::function<void(const PassedOver&)> passedOver,
                           std::function<void(std::optional<Instant> next)> scheduled) {
  return add(scheduleText, std::make_shared<FunctionTask>(std::move(action), std::move(missed), std::move(passedOver),
                                                          std::move(scheduled)));
}

Status ScheduleRunner::add(std::string_view scheduleText, std::shared_ptr<RunnerTask> task) {
  if (!task) return Error("an entry needs a task");
  Expected<MatchSchedule> schedule = parseSchedule(scheduleText);
  if (!schedule) return schedule.error();
  MutexLock lock(guard_);
  if (state_ != State::created) return Error("cannot add to a schedule runner that has been started");
  entries_.push_back(RunnerEntry{*schedule, std::nullopt, std::move(task), Instant{}, entries_.size()});
  return Status::success();
}

void ScheduleRunner::onClockStep(ClockStepListener listener) {
  MutexLock lock(guard_);
  if (state_ == State::created) stepListener_ = std::move(listener);
}

void ScheduleRunner::startActionsWith(ThreadStarter threads) {
  MutexLock lock(guard_);
  if (state_ == State::created) actionThreads_ = std::move(threads);
}

Status ScheduleRunner::start() {
  MutexLock lock(guard_);
  if (state_ != State::created) return Status::success();
  // The loop's first look at the clock is taken here, as the runner starts:
  // what falls due before the loop's first steps (its thread slow to run,
  // or the process paused meanwhile) is due at its first wake.
  lookedAt(clock_->now());
  Expected<std::thread> thread = threads_([this] { loop(); });
  if (!thread) return thread.error();
  loopThread_ = std::move(*thread);
  state_ = State::running;
  return Status::success();
}

Status ScheduleRunner::resume(RunnerProgress previous) {
  {
    MutexLock lock(guard_);
    if (state_ != State::created) return Status::success();
    resumeFrom_ = std::move(previous);
  }
  return start();
}

std::optional<RunnerProgress> ScheduleRunner::stop() {
  MutexLock lock(guard_);
  if (state_ != State::running) return std::nullopt;
  // The loop takes the request at its wait: at once if it is waiting, or
  // after it has finished starting the entries of an expiry.
  timer_->stop();
  loopThread_.join();
  state_ = State::stopped;
  RunnerProgress progress;
  progress.stoppedSteady = std::chrono::steady_clock::now();
  progress.stoppedAt = lookedWall_ + (progress.stoppedSteady - lookedSteady_);
  progress.doneUpTo.resize(entries_.size());
  for (const RunnerEntry& entry : entries_) progress.doneUpTo[entry.order] = entry.doneUpTo;
  return progress;
}

void ScheduleRunner::schedule(RunnerEntry& entry, Instant from, const TimeZone& zone) {
  entry.next = nextActivation(entry.schedule, from, zone);
  entry.doneUpTo = from;
  entry.task->scheduled(entry.next);
}

void ScheduleRunner::lookedAt(Instant wall) {
  lookedWall_ = wall;
  lookedSteady_ = std::chrono::steady_clock::now();
}

void ScheduleRunner::loop() {
  ZonePtr zone = zones_->current();
  Instant reference = lookedWall_;
  if (resumeFrom_) {
    // Measured on from where the old loop last looked at the clock: what
    // fell due since it stopped is due now, and a step since that look
    // shows at the first wake.
    const RunnerProgress& previous = *resumeFrom_;
    const Instant expected = previous.stoppedAt + (lookedSteady_ - previous.stoppedSteady);
    for (RunnerEntry& entry : entries_) {
      const bool carried = entry.order < previous.doneUpTo.size() && previous.doneUpTo[entry.order];
      schedule(entry, carried ? *previous.doneUpTo[entry.order] : previous.stoppedAt, *zone);
    }
    const nanoseconds off = reference - expected;
    if (off > stepTolerance || off < -stepTolerance) lookedWall_ = reference = expected;
  } else {
    for (RunnerEntry& entry : entries_) schedule(entry, reference, *zone);
  }
  // The wall clock when the zone was last looked at.
  Instant looked = reference;
  // The wall clock when the timer was last armed, and the steady clock when
  // that reading was taken.
  Instant armed = reference;
  std::chrono::steady_clock::time_point armedSteady = lookedSteady_;

  while (true) {
    std::sort(entries_.begin(), entries_.end(), runsBefore);
    const bool idle = entries_.empty() || !entries_.front().next;
    const Instant due = idle ? Instant::max() : *entries_.front().next;

    // Wait for the first activation in steps of at most maxWait, each from a
    // reading of the wall clock taken as the timer is armed. A step cut
    // short by maxWait ends in a fresh reading: if that shows the activation
    // reached (the machine slept, or the clock moved forward), the reading
    // is the reference; if not, wait again for what remains. A step that was
    // not cut short is the timer falling due, and the reference is the wall
    // clock at that moment. A new zone, or a step of the clock, ends the
    // wait (see below).
    bool rezoned = false;
    nanoseconds step{0};
    Instant reading;
    while (true) {
      const nanoseconds remaining = idle ? idleWait : std::max(due - armed, nanoseconds(0));
      const bool cut = remaining > maxWait;
      const nanoseconds asked = cut ? nanoseconds(maxWait) : remaining;
      // Measured from the reading: a pause of the whole process between the
      // reading and here (a stopped process, a paused machine) would
      // otherwise delay the wake by the pause. Such a pause shows at the wake
      // as a step, as one during the wait does.
      const nanoseconds since = std::chrono::steady_clock::now() - armedSteady;
      const TimerWake wake = timer_->wait(since > stepTolerance ? std::max(asked - since, nanoseconds(0)) : asked);
      if (wake.stopped) return;
      reading = clock_->now();
      lookedAt(reading);
      const Instant lookedBefore = std::exchange(looked, reading);
      if (ZonePtr seen = zones_->current(); seen != zone) {
        zone = std::move(seen);
        reference = lookedBefore;
        rezoned = true;
        break;
      }
      // Where the wall clock should be by the timer's measure. On Windows a
      // sleep shows as lateness of the wake; natively the timer stops while
      // the machine sleeps, and it shows as a step.
      const nanoseconds off = reading - (armed + asked);
      if (off > stepTolerance || off < -stepTolerance) {
        step = off;
        // Back, the reference is the instant the timer fell due on the new
        // clock: the one the wake stands for.
        reference = off < nanoseconds(0) ? reading - wake.late : reading;
        break;
      }
      if (!cut) {
        reference = reading - wake.late;
        break;
      }
      armed = reading;
      armedSteady = lookedSteady_;
      if (idle) continue;
      if (due <= reading) {
        reference = reading;
        break;
      }
    }

    // The zone changed at some moment since the last look, a minute ago at
    // most. Every entry gets its first activation in the new zone after that
    // look: none run before it is run again, and an activation the new zone
    // puts between the look and now (a change of rules seen at the very
    // minute a task is due in both) runs at once, through a wait of zero.
    if (rezoned) {
      for (RunnerEntry& entry : entries_) schedule(entry, reference, *zone);
      armed = looked;
      armedSteady = lookedSteady_;
      continue;
    }

    if (step != nanoseconds(0) && stepListener_) stepListener_(step);
    if (step < nanoseconds(0)) {
      followStepBack(reference, -step, *zone);
      armed = reading;
      armedSteady = lookedSteady_;
      continue;
    }
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    startDue(reference, step > nanoseconds(0), *zone);
    armed = wallAfterStarting(reading, std::chrono::steady_clock::now() - started);
    armedSteady = std::chrono::steady_clock::now();
  }
}

Instant ScheduleRunner::wallAfterStarting(Instant reading, nanoseconds spent) const {
  // Starting the due entries takes from microseconds to seconds (thousands
  // of threads on a busy machine), and the wall clock may be stepped in the
  // meantime. A step then must not pass unseen: measured from a reading
  // taken after it, the next wake would look ordinary, and the runner would
  // wait an hour for a minute's task after a step back of an hour. So when
  // the wall clock has moved by more than the steady clock's measure of the
  // start, the next wait is measured from where the wall clock should be,
  // and its wake shows the step, as if it had come during the wait.
  const Instant expected = reading + spent;
  const Instant now = clock_->now();
  const nanoseconds off = now - expected;
  return off > stepTolerance || off < -stepTolerance ? expected : now;
}

void ScheduleRunner::followStepBack(Instant now, nanoseconds step, const TimeZone& zone) {
  const bool correction = step >= correctionStep;
  // The wake stands for an instant on the new clock that its reading may
  // pass by a little (the time between reading the clock and arming the
  // timer): an activation within stepTolerance before it, such as the
  // minute a step of whole minutes lands on, is due now.
  const Instant from = now - stepTolerance;
  for (RunnerEntry& entry : entries_) {
    // Several runs an hour: the next on the new clock, whatever ran.
    const bool frequent = std::popcount(entry.schedule.minuteSet) > 1;
    if (correction || frequent) {
      schedule(entry, from, zone);
    } else if (entry.doneUpTo <= now) {
      schedule(entry, std::max(from, entry.doneUpTo), zone);
    }
  }
}

void ScheduleRunner::startDue(Instant reference, bool steppedForward, const TimeZone& zone) {
  // Due entries lead the sorted list. Each starts once, however many of its
  // activations lie before the reference; the ones it passed over are not
  // run, and after a step forward the entry is told of them.
  for (RunnerEntry& entry : entries_) {
    if (!entry.next || *entry.next > reference) break;
    PassedOver passed{*entry.next, 0, *entry.next, *entry.next};
    // Counted, not walked: a step of years passes over millions.
    if (const ActivationCount later = countActivations(entry.schedule, *entry.next, reference, zone); later.count > 0) {
      passed = PassedOver{later.last, later.count, *entry.next, later.count >= 2 ? later.beforeLast : *entry.next};
    }
    if (steppedForward) entry.task->passedOver(passed);
    startAction(entry, passed.due, steppedForward, actionThreads_ ? actionThreads_ : threads_);
    schedule(entry, reference, zone);
  }
}

}  // namespace orbilet
