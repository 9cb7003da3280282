#pragma once
// The daemon's work in its folder, the same for the console program and the
// service: the banner, the folder lock, the first load of the task file, the
// watching of the folder, every reload and every run, all logged.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "daemon/hooks.h"
#include "daemon/state_file.h"
#include "daemon/task_file.h"
#include "launch/process.h"
#include "metrics/task_metrics.h"
#include "schedule/schedule_runner.h"
#include "schedule/time_zone.h"
#include "watch/dir_notifier.h"

namespace orbilet {

// The fleet's answer for one activation: this machine runs it, or the
// machine named runs it, or, for a late run, ran the activation `lastRun`,
// this one or a later one. `nodeNameShared`: the holder goes by this
// machine's node name but is another machine (said once).
struct FleetAnswer {
  bool won = false;
  std::string holder;
  std::optional<Instant> lastRun{};
  bool nodeNameShared = false;
  // Asked for the task alone: lost to its run still going on `holder`,
  // begun for the activation `runningSince` when the fleet knows it.
  bool running = false;
  std::optional<Instant> runningSince{};
  // Won when asked for the task alone: frees the task across the fleet once
  // the run has ended; gives why it could not.
  std::function<Status()> endRun{};
};

// A run that failed, for the sinks beside the log (the service's Event
// Log): its task, its activation as the log writes times, its exit code when
// it had one, why it failed as the log says it, and the last lines it
// printed (see lastLines).
struct FailedRun {
  std::string command;
  std::string scheduleText;
  std::string due;
  std::optional<std::uint32_t> exitCode;
  std::string reason;
  std::string outputTail;
};
using RunFailedListener = std::function<void(const FailedRun& run)>;

// What a daemon works with, passed in so that its life can be driven by
// fakes.
struct DaemonParts {
  // Opens the task file. With `wait`, an open refused because another
  // program holds the file is asked again for a few seconds first.
  std::function<Expected<std::unique_ptr<ByteSource>>(bool wait)> openTaskFile;
  // A new runner with no entries, on its clock and in its zone.
  std::function<std::unique_ptr<ScheduleRunner>()> newRunner;
  // The zone in which the log tells the times of runs passed over or
  // skipped: the one the runners last saw.
  std::function<ZonePtr()> zone;
  // Runs one command through the interpreter and captures what it prints,
  // ended at the options' time limit or through their control.
  std::function<RunResult(const std::string& command, const RunOptions& options)> run;
  // Starts the daemon's own threads (the reload loop, the reopening) and
  // the runs' threads.
  ThreadStarter threads;
  // The interval at which an open that failed with the file there is tried
  // again.
  std::chrono::milliseconds reopenInterval{5000};
  // Told of every load and run, when metrics are kept; may be null.
  std::shared_ptr<TaskMetrics> metrics;
  // When machines share the schedule: asks the fleet whether this machine
  // runs the activation `due` of a task, on the run's own thread before the
  // run; with `alone`, only if no machine runs the task now, and then no
  // other machine runs it until the answer's endRun; with `late` (a run made
  // up after a downtime or a sleep), only if the fleet's last run of the
  // task is older. Empty on a machine of its own.
  std::function<Expected<FleetAnswer>(const std::string& scheduleText, const std::string& command, Instant due,
                                      bool alone, bool late)>
      claim;
  // When machines share the schedule: told of each task's next activation
  // as the schedule's loop gives it, on the loop's thread, so that the
  // fleet makes its claims of that instant ready before it comes; takes no
  // time. Empty on a machine of its own.
  std::function<void(const std::string& scheduleText, const std::string& command, Instant next)> claimAhead;
  // Whether a run goes ahead when the fleet cannot decide.
  bool runWhenUnreachable = false;
  // This machine's name in the fleet, told to the hooks; empty on a machine
  // of its own.
  std::string node;
  // The commands run after a run fails or succeeds and as one starts, each
  // through `run` with the run's details in its environment, on the run's
  // thread; a hook's failure is a warning, and no hook runs for a hook.
  HookOptions hooks;
  // Told of each run that failed, as the failure hook is (whether one was
  // given or not), on the run's thread, before that hook; may be empty.
  RunFailedListener runFailed;
  // Each task's settings where its directives do not say otherwise.
  TaskSettings taskDefaults;
  // How long a run that replaces the task's previous one waits for that one
  // to end and log its lines; then it starts all the same, and says so
  // ("... it did not end within 30s").
  std::chrono::seconds replacedRunAwaited{30};
  // The wall clock, read at the daemon's start and when a task is first
  // loaded; needed with `state`.
  std::function<Instant()> now;
  // What is kept of each task across restarts (the state file), when kept:
  // read at the first load, which counts the activations that passed while
  // no daemon ran and makes up the latest as the task's settings say; told
  // of every activation that comes due and of the tasks of every load. May
  // be null.
  std::shared_ptr<StateRecords> state;
};

// Loads, reloads and runs the tasks of one task file; every line goes to the
// daemon log. Every part comes from outside (DaemonParts). Any thread may
// call its operations.
class Daemon {
 public:
  explicit Daemon(DaemonParts parts);
  // Stops the runs, waits up to runsAwaitedAtEnd for those in progress (so
  // that their lines come before whatever the owner does next), and joins
  // the daemon's own threads: the reload loop ends once `take` has given
  // closed, which the owner sees to first. A run still going after the wait
  // ends later on its own: it shares the parts and its task, and touches
  // nothing of the Daemon object.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts the thread that tries a failed open again and the reload loop on
  // the notices that `take` gives (until it gives closed), then calls
  // `watch` (which registers the folder with the notifier, so that a save
  // from then on brings a notice), then loads the task file: a save made
  // while the daemon starts is never lost. Gives the reason when a thread
  // cannot be had, or what `watch` gave when it failed (the file is loaded
  // all the same).
  Status start(std::function<NotifierEvent()> take, std::function<Status()> watch = {});

  // Throws the whole schedule away and rebuilds it from the task file. When
  // the file cannot be opened, the tasks in force stay, the warning is said
  // once for as long as the reason stays the same, and, unless the file is
  // simply not there (its return brings a change notice), the open is tried
  // again every reopenInterval until it succeeds, when the file is loaded as
  // after a save.
  void load() EXCLUDES(loadMu_, mu_);

  // From now on no run starts and no reload puts a schedule in force (a
  // load under way reads on, and starts nothing). Gives the number of runs
  // still going, counted from the moment each was launched: a run launched
  // but not yet begun is counted, and does not begin.
  int stopRuns() EXCLUDES(mu_);

  // Waits up to `limit` until no run is going; true when none is.
  bool awaitRuns(std::chrono::milliseconds limit);

  // The fleet's gate before a run of `command` due at `due`: asks
  // parts.claim, logs the answer's consequence, and gives whether this
  // machine runs it. A double run of a backup or a payment is worse than a
  // missed one: with no answer the run is skipped (counted as missed in
  // parts.metrics for `task`, when given) unless parts.runWhenUnreachable.
  // With `alone` (the task's overlap rule is skip), a run still going on
  // another machine skips this one, and `endRun` is given the means of
  // freeing the task once this machine's run has ended. A `late` run is
  // skipped when another machine ran it or a later activation.
  static bool claimed(const DaemonParts& parts, const std::string& scheduleText, const std::string& command,
                      const TaskHandle& task, Instant due, bool late, bool alone = false,
                      std::function<Status()>* endRun = nullptr);

  // How long the destructor waits for runs in progress.
  static constexpr std::chrono::seconds runsAwaitedAtEnd{5};

  // The parts and the count of runs going, shared with the runs so that a
  // run may outlive the daemon.
  struct Runs;
  // One line of the task file in force, shared by its entry's callbacks and
  // its runs.
  class Task;

 private:
  void loadFile(bool again) EXCLUDES(loadMu_, mu_);
  // A task of the first load that the state file knows, and up to where
  // its activations were done with then.
  struct KnownTask {
    std::shared_ptr<Task> task;
    TaskSettings settings;
    Instant lastDue;
  };
  // After the first load: each task the state file knows is told what
  // passed while no daemon ran, and makes it up as its settings say.
  void catchUp(const std::vector<KnownTask>& known) REQUIRES(loadMu_);
  // What the state file keeps of the tasks in force, task by task.
  void visitStateInForce(const std::function<void(const TaskState&)>& each) EXCLUDES(loadMu_);
  void reopenLoop() EXCLUDES(mu_);

  const std::shared_ptr<Runs> runs_;
  const DaemonParts& parts_;

  // Serialises loads: held across the open and the reading of the file,
  // which take seconds at worst, while mu_ is taken only to look at and to
  // change the state below. Taken before mu_, never while holding it.
  Mutex loadMu_ ACQUIRED_BEFORE(mu_);
  // The task of each entry of the runner in force, in the order of adding,
  // so that a reload hands what ran on to the lines it keeps. The runner
  // holds them.
  std::vector<const Task*> tasks_ GUARDED_BY(loadMu_);
  // Whether a load has put tasks in force, and when the daemon started.
  bool loadedOnce_ GUARDED_BY(loadMu_) = false;
  Instant startedAt_ GUARDED_BY(loadMu_);

  Mutex mu_;
  // The runner in force; replaced by every load that could open the file,
  // under loadMu_ as well, so that a load may use it without mu_.
  std::unique_ptr<ScheduleRunner> scheduler_ GUARDED_BY(mu_);
  // Set by stopRuns: no load puts a runner in force any more.
  bool stopped_ GUARDED_BY(mu_) = false;
  // The warning of the last load whose open failed, while the file is there
  // and the open is to be tried again; empty otherwise.
  std::string openFailure_ GUARDED_BY(mu_);
  // Wakes the thread that tries the open again.
  CondVar reopenWanted_;

  std::thread reopener_;
  std::thread reloader_;
};

}  // namespace orbilet
