#pragma once
// What the metrics file tells of the tasks and of the loads: per task, its
// runs and failures, its last start, end, success, duration and exit code,
// the runs going, its next activation, the last activation that came due and
// what clock steps and sleep did to it; for the daemon, the last load. A task
// is known by its schedule and command: a reload that keeps its line keeps
// its counts and last times (a save does not reset a dashboard), and a task
// that left the file leaves the metrics. The file also names the version and
// commit of the orbilet that writes it. Any thread may call every operation; loads are serialised by the
// caller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "schedule/clock.h"
#include "schedule/match_schedule.h"
#include "schedule/zone_source.h"

namespace orbilet {

class TaskRecord;
struct TaskCounts;
// One task's place in the metrics, held by its runs.
using TaskHandle = std::shared_ptr<TaskRecord>;

// How one run ended.
struct RunEnd {
  bool failed = false;  // it ended with an error line
  std::optional<std::uint32_t> exitCode;
  bool timeLimit = false;  // it was ended by its time limit
};

// When a run started, by the wall clock (told) and the steady clock
// (for its duration).
struct RunStart {
  Instant wall;
  std::chrono::steady_clock::time_point steady;
};

class TaskMetrics {
 public:
  // `changed` is told after every change, on the thread that made it and
  // with no lock held; it must return quickly.
  TaskMetrics(std::shared_ptr<WallClock> clock, std::shared_ptr<ZoneSource> zones, std::function<void()> changed);
  ~TaskMetrics();
  TaskMetrics(const TaskMetrics&) = delete;
  TaskMetrics& operator=(const TaskMetrics&) = delete;

  // A load: beginLoad, then for each task line the runner takes, task()
  // before the runner's add and accept() once it has taken it, then endLoad.
  void beginLoad() EXCLUDES(mu_);
  // The record of a task line: the one the load has already accepted or the
  // tasks in force have for the same schedule and command, else a new one.
  TaskHandle task(const std::string& scheduleText, const std::string& command) EXCLUDES(mu_);
  void accept(const TaskHandle& task) EXCLUDES(mu_);
  // The accepted tasks become those in force; the others leave.
  void endLoad(int registered, int refused) EXCLUDES(mu_);
  // A load that could not open the file: the tasks in force stay.
  void loadFailed() EXCLUDES(mu_);

  RunStart runStarted(const TaskHandle& task) EXCLUDES(mu_);
  void runEnded(const TaskHandle& task, const RunStart& start, const RunEnd& end) EXCLUDES(mu_);
  // An activation that never ran because no thread could be had: a failure.
  void runMissed(const TaskHandle& task) EXCLUDES(mu_);
  // An activation not run because the task's previous run was still going
  // and its overlap rule is skip.
  void overlapSkipped(const TaskHandle& task) EXCLUDES(mu_);
  // An activation not run here because another machine of the fleet claimed
  // it (or, for a late run, ran it or a later one).
  void fleetSkipped(const TaskHandle& task) EXCLUDES(mu_);
  // A step forward or a sleep passed over activations: one runs late, the
  // `missed` before it do not run.
  void passedOver(const TaskHandle& task, std::int64_t missed) EXCLUDES(mu_);
  // Activations that passed while no daemon ran, none of them made up.
  void missedWhileStopped(const TaskHandle& task, std::int64_t missed) EXCLUDES(mu_);
  // An activation of the task came due on this machine, whatever becomes of
  // it: a run, a skip for another machine of the fleet, a claim the cluster
  // did not answer, a miss. `due` is the activation's instant, the same on
  // every machine that runs the schedule in the same zone; none stands for
  // the clock's now, for a caller that is not told the instant.
  void cameDue(const TaskHandle& task, std::optional<Instant> due) EXCLUDES(mu_);
  // The runner gave the task its next activation (none: it has no more).
  // The file tells the one the runner will act on, which after a step of the
  // clock is not always the first on the clock.
  void scheduled(const TaskHandle& task, std::optional<Instant> next) EXCLUDES(mu_);

  // The whole file as it stands now.
  std::string text() const EXCLUDES(mu_);

 private:
  void changed() EXCLUDES(mu_);
  // A task's counts and last times, which only this lock guards.
  TaskCounts& counts(const TaskHandle& task) const REQUIRES(mu_);

  const std::shared_ptr<WallClock> clock_;
  const std::shared_ptr<ZoneSource> zones_;
  const std::function<void()> changed_;

  mutable Mutex mu_;
  // In file order, each once; and by key, for the next load.
  std::vector<TaskHandle> tasks_ GUARDED_BY(mu_);
  std::unordered_map<std::string, TaskHandle> byKey_ GUARDED_BY(mu_);
  std::vector<TaskHandle> loading_ GUARDED_BY(mu_);
  std::unordered_map<std::string, TaskHandle> loadingByKey_ GUARDED_BY(mu_);
  int registered_ GUARDED_BY(mu_) = 0;
  int refused_ GUARDED_BY(mu_) = 0;
  std::optional<Instant> lastLoad_ GUARDED_BY(mu_);
  bool lastLoadOpened_ GUARDED_BY(mu_) = false;
};

}  // namespace orbilet
