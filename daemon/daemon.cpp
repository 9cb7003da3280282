#include "daemon/daemon.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/utf.h"
#include "daemon/catch_up.h"
#include "daemon/log.h"
#include "daemon/reload_loop.h"
#include "daemon/run_log.h"
#include "schedule/activation_count.h"
#include "schedule/match_schedule.h"

namespace orbilet {

struct Daemon::Runs {
  explicit Runs(DaemonParts parts) : parts(std::move(parts)) {}

  // Counts a run launched, unless stop has begun.
  bool enter() EXCLUDES(mu) {
    MutexLock hold(mu);
    if (stopping) return false;
    ++going;
    return true;
  }
  void leave() EXCLUDES(mu) {
    MutexLock hold(mu);
    --going;
    ended.notifyAll();
  }
  bool stopped() EXCLUDES(mu) {
    MutexLock hold(mu);
    return stopping;
  }

  // One run in progress: the activation it was due at and the means of
  // ending it.
  struct Going {
    Instant due;
    RunControl control;
    // Set under mu once its lines are logged and it has left inProgress.
    bool left = false;
  };

  const DaemonParts parts;
  Mutex mu;
  CondVar ended;
  // Told whenever a run leaves inProgress.
  CondVar runLeft;
  int going GUARDED_BY(mu) = 0;
  bool stopping GUARDED_BY(mu) = false;
  // The runs in progress of each task, by entryKey, oldest first: a task is
  // the same across reloads when its schedule and command are, so a reload
  // that keeps a line keeps its runs here, and one that drops it leaves them
  // to end on their own.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Going>>> inProgress GUARDED_BY(mu);
};

namespace {

using SharedRuns = std::shared_ptr<Daemon::Runs>;

// Schedule and command apart, whatever bytes they hold.
std::string entryKey(const std::string& scheduleText, const std::string& command) {
  std::string key = scheduleText;
  key += '\0';
  key += command;
  return key;
}

// Runs the hook of `kind` when one was given, for the run that `details`
// tells of, with `output` (what the run printed, when it ran) in a file of
// its own for as long as the hook runs; logs it as a run is logged, its
// failures as warnings.
// What a failed run's report holds of its output, at most.
constexpr std::size_t failedRunLines = 20;
constexpr std::size_t failedRunBytes = 4000;

void runHook(const DaemonParts& parts, HookKind kind, HookDetails details, const std::string* output) {
  if (kind == HookKind::failure && parts.runFailed) {
    parts.runFailed(FailedRun{details.command, details.scheduleText, localTimeText(details.due, *parts.zone()),
                              details.exitCode, details.reason,
                              output ? lastLines(*output, failedRunLines, failedRunBytes) : std::string()});
  }
  const std::string& hook = parts.hooks.command(kind);
  if (hook.empty()) return;
  const std::string_view kindText = hookKindText(kind);
  const std::string name = "the " + std::string(kindText) + " hook for " + details.command;
  // Its warnings: the event "warning" with what the hook was for.
  auto warn = [&](std::string_view format, const std::string& why, auto... more) {
    logEvent(LogLevel::warning, "warning",
             {{"hook", kindText}, {"command", details.command}, {"schedule", details.scheduleText}, {"reason", why}},
             format, name, why, more...);
  };
  if (output) {
    Expected<std::string> file = writeOutputFile(*output);
    if (file) {
      details.outputPath = std::move(*file);
    } else {
      warn("Warning: %s runs without the run's output: %s\n", file.error().text());
    }
  }
  details.node = parts.node;
  logEvent(LogLevel::info, "hook",
           {{"hook", kindText}, {"command", details.command}, {"schedule", details.scheduleText}}, "Executing %s\n",
           name);
  RunOptions options;
  options.timeLimit = parts.hooks.timeLimit;
  options.environment = hookEnvironment(kind, details, *parts.zone());
  RunResult result = parts.run(hook, options);
  if (!result.error.ok() && !result.ended) {
    const std::string& why = result.error.error().text();
    // Nothing started: the lookup or the start itself failed.
    const bool notStarted = !result.exitCode && (why.starts_with("launch: ") || why.starts_with("start "));
    warn(notStarted ? "Warning: %s could not start: %s\n" : "Warning: %s failed: %s\n", why);
  }
  if (!result.out.empty()) logRunOutput(details.scheduleText, name, std::move(result.out));
  if (result.ended && result.ended->cause == EndCause::timeLimit) {
    const std::string why = "ended after its time limit of " + durationText(parts.hooks.timeLimit) + ": " +
                            std::to_string(result.ended->processesEnded) + " processes ended";
    warn("Warning: %s %s\n", why);
  } else if (result.ended) {
    warn("Warning: %s failed: %s\n", (result.error.ok() ? runEndingError(*result.ended) : result.error.error()).text());
  }
  if (!details.outputPath.empty()) {
    if (Status removed = removeOutputFile(details.outputPath); !removed.ok()) {
      warn("Warning: %s left its output file behind: %s\n", removed.error().text());
    }
  }
}

}  // namespace

// One line of the task file: its texts, held once, and its metrics. The
// runner's entry and every run of it share it, and through it the parts.
class Daemon::Task final : public RunnerTask {
 public:
  Task(SharedRuns runs, std::string scheduleText, std::string command, TaskSettings settings, TaskHandle metrics)
      : runs_(std::move(runs)),
        scheduleText_(std::move(scheduleText)),
        command_(std::move(command)),
        settings_((settings.timeLimit ? static_cast<std::uint32_t>(settings.timeLimit->count()) : 0) |
                  static_cast<std::uint32_t>(settings.overlap) << overlapShift),
        metrics_(std::move(metrics)) {}

  std::string key() const { return entryKey(scheduleText_, command_); }
  const std::string& scheduleText() const { return scheduleText_; }
  const std::string& command() const { return command_; }

  // What the state file keeps of it: up to where its activations were done
  // with, and when the last came due.
  TaskState state() const {
    const Instant due{Instant::duration(lastDue_.load())};
    const std::int32_t delay = startDelay_.load();
    std::optional<Instant> start;
    if (delay >= 0) {
      start = due + std::chrono::milliseconds(delay);
    } else if (delay != noStart) {
      start = due + std::chrono::seconds(-static_cast<std::int64_t>(delay));
    }
    return TaskState{{scheduleText_, command_}, due, start};
  }
  void keep(Instant lastDue, std::optional<Instant> lastStart) {
    lastDue_ = lastDue.time_since_epoch().count();
    std::int32_t delay = noStart;
    if (lastStart) {
      // A start before its due (a clock set back meanwhile) is kept as on
      // time.
      const auto after = std::max(*lastStart - lastDue, Instant::duration(0));
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(after).count();
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(after).count();
      constexpr std::int64_t most = std::numeric_limits<std::int32_t>::max();
      delay = ms <= most ? static_cast<std::int32_t>(ms) : -static_cast<std::int32_t>(std::min(s, most));
    }
    startDelay_ = delay;
  }
  // Its time limit and overlap rule, from the daemon's defaults and the
  // line's directives.
  TaskSettings settings() const {
    TaskSettings settings;
    if (const std::uint32_t limit = settings_ & timeLimitMask; limit != 0)
      settings.timeLimit = std::chrono::seconds(limit);
    settings.overlap = overlap();
    return settings;
  }

  void run(Instant due) override { runFor(due, false); }
  void runLate(Instant due) override { runFor(due, true); }

  // One activation, on the run's own thread: runs the command through the
  // interpreter and logs its start, any failure and what it printed. A run
  // launched just before stop began does not begin. A `late` one (made up
  // after a downtime or a sleep) is claimed as such in a fleet.
  void runFor(Instant due, bool late) {
    const DaemonParts& parts = runs_->parts;
    if (metrics_) parts.metrics->cameDue(metrics_, due);
    // Whatever becomes of it, the activation came due while orbilet ran: it
    // is not one missed while it did not.
    const Instant startedAt = parts.now ? parts.now() : due;
    if (parts.state) {
      keep(due, startedAt);
      parts.state->touched();
    }
    if (runs_->stopped()) {
      logEvent(LogLevel::error, "error",
               {{"command", command_}, {"schedule", scheduleText_}, {"reason", "not run: orbilet is stopping"}},
               "Error running %s: not run: orbilet is stopping\n", command_);
      if (metrics_) parts.metrics->runMissed(metrics_);
      ranAs(RunOutcome::notStarted, startedAt);
      return;
    }
    // A task that runs alone in a fleet is looked for here first, then
    // across the machines; others are claimed first, as before.
    const bool alone = parts.claim && overlap() == Overlap::skip;
    if (parts.claim && !alone && !claimed(parts, scheduleText_, command_, metrics_, due, late)) {
      ranAs(RunOutcome::skipped, startedAt);
      return;
    }
    const std::shared_ptr<Runs::Going> going = enter(due);
    if (!going) return ranAs(RunOutcome::skipped, startedAt);
    std::function<Status()> endFleetRun;
    if (alone && !claimed(parts, scheduleText_, command_, metrics_, due, late, true, &endFleetRun)) {
      leave(going);
      ranAs(RunOutcome::skipped, startedAt);
      return;
    }
    logEvent(LogLevel::info, "executing", {{"command", command_}, {"schedule", scheduleText_}}, "Executing: %s\n",
             command_);
    // Before the run, so that a ping of its start comes before that of its
    // end; bounded by its own limit.
    runHook(parts, HookKind::start, hookDetails(due), nullptr);
    const std::optional<RunStart> started =
        metrics_ ? std::optional<RunStart>(parts.metrics->runStarted(metrics_)) : std::nullopt;
    RunOptions options;
    const TaskSettings settings = this->settings();
    if (settings.timeLimit) options.timeLimit = *settings.timeLimit;
    options.control = &going->control;
    RunResult result = parts.run(command_, options);
    const HookKind outcome = result.error.ok() ? HookKind::success : HookKind::failure;
    HookDetails details = hookDetails(due);
    details.exitCode = result.exitCode;
    // A copy only for a hook that reads it, or the end of it for a failure.
    std::optional<std::string> output;
    if (!parts.hooks.command(outcome).empty()) {
      output = std::string(result.out.text());
    } else if (outcome == HookKind::failure && parts.runFailed) {
      output = lastLines(result.out.text(), failedRunLines, failedRunBytes);
    }
    // An ended run's error comes after the output it printed before its end.
    if (!result.error.ok() && !result.ended) runError(result.error.error(), result.exitCode);
    if (!result.out.empty()) logRunOutput(scheduleText_, command_, std::move(result.out));
    const bool byLimit = result.ended && result.ended->cause == EndCause::timeLimit;
    if (byLimit && settings.timeLimit) {
      const std::string limit = durationText(*settings.timeLimit);
      details.reason = "ended after its time limit of " + limit + ": " + std::to_string(result.ended->processesEnded) +
                       " processes ended";
      logEvent(LogLevel::error, "error",
               {{"command", command_},
                {"schedule", scheduleText_},
                {"reason", details.reason},
                {"time_limit", limit},
                {"processes_ended", result.ended->processesEnded}},
               "Error running %s: %s\n", command_, details.reason);
    } else if (result.ended) {
      runError(result.error.ok() ? runEndingError(*result.ended) : result.error.error(), result.exitCode);
    }
    if (!result.error.ok() && !(byLimit && settings.timeLimit)) details.reason = result.error.error().text();
    // Told once the run's lines are in the log, so that the file never shows
    // a run the log does not.
    if (started) parts.metrics->runEnded(metrics_, *started, {!result.error.ok(), result.exitCode, byLimit});
    ranAs(runOutcome(result), startedAt, result.exitCode);
    // Freed across the fleet before here, so that this machine's next
    // activation finds the task free on both.
    if (endFleetRun) {
      if (Status freed = endFleetRun(); !freed.ok()) {
        logEvent(LogLevel::warning, "warning",
                 {{"command", command_}, {"schedule", scheduleText_}, {"reason", freed.error()}},
                 "Warning: the other machines may start %s only once its hold on the cluster runs out: %v\n", command_,
                 freed.error());
      }
    }
    leave(going);
    // Once the run has left: a hook holds up no next activation of the task.
    runHook(parts, outcome, std::move(details), output ? &*output : nullptr);
  }

  // What a hook is told of the activation `due` of this task.
  HookDetails hookDetails(Instant due) const {
    HookDetails details;
    details.command = command_;
    details.scheduleText = scheduleText_;
    details.due = due;
    return details;
  }

  // How the run of the activation that came due at `start` ended, for the
  // state file.
  void ranAs(RunOutcome outcome, Instant start, std::optional<std::uint32_t> exitCode = std::nullopt) {
    const DaemonParts& parts = runs_->parts;
    if (!parts.state) return;
    const bool ranHere = outcome != RunOutcome::skipped && outcome != RunOutcome::notStarted;
    const Instant end = ranHere && parts.now ? parts.now() : start;
    parts.state->ran({scheduleText_, command_}, {start, end, exitCode, outcome});
  }

  // "Error running <command>: <why>", with the exit code when there is one.
  void runError(const Error& why, std::optional<std::uint32_t> exitCode) const {
    const LogField fields[] = {{"command", command_},
                               {"schedule", scheduleText_},
                               {"reason", why},
                               {"exit_code", exitCode.value_or(0)}};
    constexpr std::string_view start = "Error running ";
    std::string message;
    message.reserve(start.size() + command_.size() + 2 + why.text().size() + 1);
    message.append(start).append(command_).append(": ").append(why.text()).push_back('\n');
    logEventFields(LogLevel::error, "error", std::span(fields, exitCode ? 4 : 3), message);
  }

  // The overlap rule, before a run: with skip, an activation while a run of
  // the same task is going is not run (null); with replace, the runs going
  // are ended and waited for; then this run is counted as going.
  std::shared_ptr<Runs::Going> enter(Instant due) {
    const DaemonParts& parts = runs_->parts;
    auto going = std::make_shared<Runs::Going>();
    going->due = due;
    std::vector<std::shared_ptr<Runs::Going>> previous;
    {
      MutexLock hold(runs_->mu);
      std::vector<std::shared_ptr<Runs::Going>>& runs = runs_->inProgress[key()];
      if (overlap() == Overlap::skip && !runs.empty()) {
        const Instant from = runs.front()->due;
        hold.unlock();
        const ZonePtr zone = parts.zone();
        logEvent(LogLevel::info, "skipped",
                 {{"command", command_},
                  {"schedule", scheduleText_},
                  {"reason", "its last run is still going"},
                  timeField("since", from, *zone)},
                 "Skipped %s: its run from %s is still going\n", command_, localTimeText(from, *zone));
        if (metrics_) parts.metrics->overlapSkipped(metrics_);
        return nullptr;
      }
      if (overlap() == Overlap::replace) previous = runs;
      runs.push_back(going);
    }
    if (previous.empty()) return going;
    for (const std::shared_ptr<Runs::Going>& run : previous) run->control.end("ended to start its next run");
    // Until each has returned and logged its lines, so that they come before
    // this run's.
    std::vector<Instant> stillGoing;
    {
      MutexLock hold(runs_->mu);
      runs_->runLeft.waitFor(runs_->mu, parts.replacedRunAwaited, [&]() REQUIRES(runs_->mu) {
        return std::all_of(previous.begin(), previous.end(), [](const auto& run) { return run->left; });
      });
      for (const std::shared_ptr<Runs::Going>& run : previous) {
        if (!run->left) stillGoing.push_back(run->due);
      }
    }
    for (const Instant due : stillGoing) {
      const ZonePtr zone = parts.zone();
      logEvent(LogLevel::warning, "warning",
               {{"command", command_},
                {"schedule", scheduleText_},
                {"reason", "the run it replaces did not end"},
                timeField("since", due, *zone)},
               "Warning: starting %s while its run from %s is still going: it did not end within %s\n", command_,
               localTimeText(due, *zone), durationText(parts.replacedRunAwaited));
    }
    return going;
  }

  void leave(const std::shared_ptr<Runs::Going>& going) {
    MutexLock hold(runs_->mu);
    going->left = true;
    runs_->runLeft.notifyAll();
    auto it = runs_->inProgress.find(key());
    if (it == runs_->inProgress.end()) return;
    std::erase(it->second, going);
    if (it->second.empty()) runs_->inProgress.erase(it);
  }

  // What passed while no daemon ran: the activations counted, the latest
  // run late when `late`.
  void missedWhileStopped(const ActivationCount& missed, bool late) {
    logDowntime(scheduleText_, command_, missed, late, *runs_->parts.zone());
    if (!metrics_) return;
    if (late) {
      runs_->parts.metrics->passedOver(metrics_, missed.count - 1);
    } else {
      runs_->parts.metrics->missedWhileStopped(metrics_, missed.count);
    }
  }

  void missed(const Error& why) override {
    runError(why, std::nullopt);
    if (!metrics_) return;
    runs_->parts.metrics->cameDue(metrics_, std::nullopt);
    runs_->parts.metrics->runMissed(metrics_);
  }

  void passedOver(const PassedOver& passed) override {
    logPassedOver(scheduleText_, command_, passed, *runs_->parts.zone());
    if (metrics_) runs_->parts.metrics->passedOver(metrics_, passed.missed);
  }

  void scheduled(std::optional<Instant> next) override {
    if (metrics_) runs_->parts.metrics->scheduled(metrics_, next);
    if (next && runs_->parts.claimAhead) runs_->parts.claimAhead(scheduleText_, command_, *next);
  }

 private:
  const SharedRuns runs_;
  const std::string scheduleText_;
  const std::string command_;
  Overlap overlap() const { return static_cast<Overlap>(settings_ >> overlapShift); }

  // Every one of many thousands of records holds what follows, in 16 bytes
  // rather than 40. The settings in 4: a limit is at most maxDuration, which
  // 30 bits of seconds hold (0 is none), and the overlap rule takes the two
  // bits above.
  static constexpr unsigned overlapShift = 30;
  static constexpr std::uint32_t timeLimitMask = (1u << overlapShift) - 1;
  static_assert(maxDuration.count() <= timeLimitMask);
  const std::uint32_t settings_;
  // The state file's record, which the writer reads while runs set it: when
  // the last activation came due, after it (milliseconds when 0 or more,
  // seconds negated when below, noStart for none), and the activation, in
  // nanoseconds since the epoch.
  static constexpr std::int32_t noStart = std::numeric_limits<std::int32_t>::min();
  std::atomic<std::int32_t> startDelay_{noStart};
  std::atomic<std::int64_t> lastDue_{0};
  const TaskHandle metrics_;
};

namespace {

// Starts the runs' threads, each counted from its launch until it ends; none
// once stop has begun. The thread holds what the run uses.
ThreadStarter countedRuns(SharedRuns runs) {
  return [runs](std::function<void()> work) -> Expected<std::thread> {
    if (!runs->enter()) return Error("orbilet is stopping");
    Expected<std::thread> thread = runs->parts.threads([runs, work = std::move(work)] {
      work();
      runs->leave();
    });
    if (!thread) runs->leave();
    return thread;
  };
}

}  // namespace

bool Daemon::claimed(const DaemonParts& parts, const std::string& scheduleText, const std::string& command,
                     const TaskHandle& task, Instant due, bool late, bool alone, std::function<Status()>* endRun) {
  Expected<FleetAnswer> answer = parts.claim(scheduleText, command, due, alone, late);
  if (!answer) {
    if (parts.runWhenUnreachable) {
      logEvent(LogLevel::warning, "warning",
               {{"command", command}, {"schedule", scheduleText}, {"reason", answer.error()}},
               "Warning: running %s although the cluster did not answer: %v\n", command, answer.error());
      return true;
    }
    const std::string reason = "not run: the cluster did not answer: " + answer.error().text();
    logEvent(LogLevel::error, "error", {{"command", command}, {"schedule", scheduleText}, {"reason", reason}},
             "Error running %s: %s\n", command, reason);
    if (task) parts.metrics->runMissed(task);
    HookDetails details;
    details.command = command;
    details.scheduleText = scheduleText;
    details.due = due;
    details.reason = "not run: the cluster did not answer: " + answer.error().text();
    runHook(parts, HookKind::failure, std::move(details), nullptr);
    return false;
  }
  if (answer->nodeNameShared) {
    logEvent(LogLevel::warning, "warning", {{"node", answer->holder}, {"reason", "node name shared"}},
             "Warning: another machine claims activations as node %s; give each machine its own --node\n",
             answer->holder);
  }
  if (answer->running) {
    if (answer->runningSince) {
      const ZonePtr zone = parts.zone();
      logEvent(LogLevel::info, "skipped",
               {{"command", command},
                {"schedule", scheduleText},
                {"reason", "its last run is still going on another machine"},
                {"node", escapedText(answer->holder)},
                timeField("since", *answer->runningSince, *zone)},
               "Skipped %s: its run from %s is still going on %s\n", command,
               localTimeText(*answer->runningSince, *zone), escapedText(answer->holder));
    } else {
      logEvent(LogLevel::info, "skipped",
               {{"command", command},
                {"schedule", scheduleText},
                {"reason", "its last run is still going on another machine"},
                {"node", escapedText(answer->holder)}},
               "Skipped %s: its run is still going on %s\n", command, escapedText(answer->holder));
    }
    if (task) parts.metrics->overlapSkipped(task);
    return false;
  }
  // Not run, as one that another machine ran: no run is missed by the
  // cluster's fault. A run held up for long (a pause) is claimed as a late
  // one too, and may be lost to the record of the last run.
  if (!answer->won && (late || answer->lastRun)) {
    logSkippedLateRun(scheduleText, command, answer->holder, answer->lastRun.value_or(due), *parts.zone());
    if (task) parts.metrics->fleetSkipped(task);
    return false;
  }
  if (!answer->won) {
    logEvent(LogLevel::info, "skipped",
             {{"command", command},
              {"schedule", scheduleText},
              {"reason", "run by another machine"},
              {"node", escapedText(answer->holder)}},
             "Skipped %s: run by %s\n", command, escapedText(answer->holder));
    if (task) parts.metrics->fleetSkipped(task);
    return false;
  }
  if (endRun) *endRun = std::move(answer->endRun);
  return true;
}

Daemon::Daemon(DaemonParts parts) : runs_(std::make_shared<Runs>(std::move(parts))), parts_(runs_->parts) {}

Daemon::~Daemon() {
  stopRuns();
  // The state file's writer may outlive this object: it keeps what the
  // tasks held at the end.
  if (parts_.state) {
    std::vector<TaskState> last;
    visitStateInForce([&](const TaskState& state) { last.push_back(state); });
    parts_.state->follow([last = std::move(last)](const std::function<void(const TaskState&)>& each) {
      for (const TaskState& state : last) each(state);
    });
  }
  // Not for what the runs use, which they share, but so that their lines
  // come before whatever the owner does next.
  awaitRuns(runsAwaitedAtEnd);
  if (reopener_.joinable()) reopener_.join();
  if (reloader_.joinable()) reloader_.join();
}

Status Daemon::start(std::function<NotifierEvent()> take, std::function<Status()> watch) {
  if (parts_.now) {
    MutexLock loading(loadMu_);
    startedAt_ = parts_.now();
  }
  Expected<std::thread> reopener = parts_.threads([this] { reopenLoop(); });
  if (!reopener) return reopener.error();
  reopener_ = std::move(*reopener);
  // The loop takes the notifier's errors before the folder is registered:
  // errors are handed over one by one, so a registration that reports one
  // would otherwise wait for ever.
  Expected<std::thread> reloader =
      parts_.threads([this, take = std::move(take)] { runReloadLoop(take, [this] { load(); }); });
  if (!reloader) {
    load();
    return reloader.error();
  }
  reloader_ = std::move(*reloader);
  // Watched first, loaded then: a save made between the two brings a
  // notice, and a reload.
  Status watched = watch ? watch() : Status::success();
  load();
  return watched;
}

void Daemon::load() { loadFile(false); }

void Daemon::loadFile(bool again) {
  // One load at a time, so that the last save is the last read. mu_ is
  // taken only between the steps that wait: stopRuns never waits for a file.
  MutexLock loading(loadMu_);
  ScheduleRunner* current = nullptr;
  {
    MutexLock hold(mu_);
    if (stopped_) return;
    current = scheduler_.get();
  }
  // The open may wait a few seconds for a program that holds the file while
  // it saves it; the tasks in force run on meanwhile. A try again does not
  // wait: it comes back soon enough.
  Expected<std::unique_ptr<ByteSource>> file = parts_.openTaskFile(!again);
  if (!file) {
    // Said once for as long as the reason stays the same.
    const std::string warning = "Warning: Could not open orbilet.ini: " + file.error().text();
    bool said;
    {
      MutexLock hold(mu_);
      said = warning == openFailure_;
      // A file that is not there comes back with a change notice.
      openFailure_ = file.error().kind() == ErrorKind::absent ? std::string() : warning;
    }
    // Loads are one at a time, so the lines keep the order of the loads.
    if (!said) {
      logEventMessage(LogLevel::warning, "task_file_error", {{"file", taskFileName}, {"reason", file.error()}},
                      warning);
    }
    reopenWanted_.notifyAll();
    if (parts_.metrics) parts_.metrics->loadFailed();
    return;
  }
  // Loaded as after a save, which the end of a hold does not announce.
  if (again) logReload();
  {
    MutexLock hold(mu_);
    openFailure_.clear();
  }
  // The new runner resumes where this one stops: what falls due while the
  // file is read runs once it is read, and each line kept hands on what its
  // entry had done (identical lines in their order). The runner's stop is
  // its own to guard, and stopRuns may make it too; only a load replaces
  // the runner, so `current` stays while this one goes on.
  std::optional<RunnerProgress> previous = current ? current->stop() : std::nullopt;
  std::unordered_map<std::string, std::deque<Instant>> doneByKey;
  if (previous) {
    for (std::size_t i = 0; i < tasks_.size() && i < previous->doneUpTo.size(); ++i) {
      if (previous->doneUpTo[i]) doneByKey[tasks_[i]->key()].push_back(*previous->doneUpTo[i]);
    }
  }
  std::vector<const Task*> tasks;
  std::vector<std::optional<Instant>> carried;
  std::unique_ptr<ScheduleRunner> fresh = parts_.newRunner();
  ScheduleRunner& runner = *fresh;
  runner.onClockStep([](std::chrono::nanoseconds step) { logClockStep(step); });
  runner.startActionsWith(countedRuns(runs_));
  TaskMetrics* metrics = parts_.metrics.get();
  if (metrics) metrics->beginLoad();
  // What is kept of each task across restarts: carried over from the tasks
  // in force to the lines kept (the latest of identical lines); at the first
  // load, taken from the state file; otherwise a task is known from now.
  // The first load's tasks are told what passed while no daemon ran.
  const bool first = parts_.state && !loadedOnce_;
  const Instant loadedAt = parts_.state ? parts_.now() : Instant();
  std::unordered_map<std::string, TaskState> keptByKey;
  if (parts_.state) {
    for (const Task* task : tasks_) {
      TaskState state = task->state();
      auto [it, fresh] = keptByKey.try_emplace(task->key(), state);
      if (!fresh && state.lastDue > it->second.lastDue) it->second = std::move(state);
    }
  }
  std::vector<KnownTask> loaded;
  // The task of the line last offered, for the message that follows it.
  std::pair<std::string, std::string> offered;
  const TaskLineCounts count = readTaskLines(
      **file,
      [this, &runner, metrics, &doneByKey, &carried, &tasks, &loaded, first, loadedAt, &keptByKey,
       &offered](const std::string& scheduleText, const std::string& command, const TaskSettings& settings) {
        offered = {scheduleText, command};
        // One machine cannot end a run that another started.
        if (parts_.claim && settings.overlap == Overlap::replace) {
          return Status(Error("overlap=replace does not go with --cluster: one machine cannot end a run that "
                              "another started"));
        }
        TaskHandle handle = metrics ? metrics->task(scheduleText, command) : nullptr;
        std::string key = doneByKey.empty() ? std::string() : entryKey(scheduleText, command);
        auto task = std::make_shared<Task>(runs_, scheduleText, command, settings, handle);
        const Task* kept = task.get();
        bool known = false;
        if (parts_.state) {
          std::optional<TaskState> record;
          if (auto it = keptByKey.find(entryKey(scheduleText, command)); it != keptByKey.end()) {
            record = it->second;
          } else if (first) {
            record = parts_.state->find(StateKey{scheduleText, command});
            // What passed since, counted once the tasks are in force.
            if (record) loaded.push_back(KnownTask{task, settings, record->lastDue});
            known = record.has_value();
          }
          task->keep(record ? record->lastDue : loadedAt, record ? record->lastStart : std::nullopt);
        }
        Status added = runner.add(scheduleText, std::move(task));
        if (!added.ok()) {
          if (known) loaded.pop_back();
          return added;
        }
        if (handle) metrics->accept(handle);
        std::deque<Instant>* done = nullptr;
        if (auto it = doneByKey.find(key); it != doneByKey.end() && !it->second.empty()) done = &it->second;
        carried.push_back(done ? std::optional<Instant>(done->front()) : std::nullopt);
        if (done) done->pop_front();
        tasks.push_back(kept);
        return added;
      },
      [&offered](const std::string& message, std::optional<long long> line) {
        logTaskFileMessage(message, line, offered.first, offered.second);
      },
      taskFileName, parts_.taskDefaults);
  doneByKey.clear();
  Status started = Status::success();
  // Thrown away once the lock is given back: freeing many entries takes a
  // while.
  std::unique_ptr<ScheduleRunner> replaced;
  {
    MutexLock hold(mu_);
    // Stopped while the file was read: the new runner never starts.
    if (stopped_) {
      if (metrics) metrics->endLoad(0, count.refused);
      return;
    }
    if (previous) {
      previous->doneUpTo = std::move(carried);
      started = runner.resume(std::move(*previous));
    } else {
      started = runner.start();
    }
    // The old runner's entries, and the tasks they alone held, go with it.
    replaced = std::exchange(scheduler_, std::move(fresh));
    tasks_ = std::move(tasks);
  }
  if (metrics) metrics->endLoad(started.ok() ? count.registered : 0, count.refused);
  if (!started.ok()) {
    logEvent(LogLevel::error, "error", {{"reason", started.error()}},
             "Error: no task will run, the schedule could not be started: %v\n", started.error());
    return;
  }
  logEvent(LogLevel::info, "loaded", {{"count", count.registered}, {"refused", count.refused}},
           "Successfully loaded %d tasks.\n", count.registered);
  if (!parts_.state) return;
  if (first) {
    loadedOnce_ = true;
    catchUp(loaded);
    // From now on the state is the tasks in force: those that left the
    // file leave it.
    parts_.state->follow([this](const std::function<void(const TaskState&)>& each) { visitStateInForce(each); });
  } else {
    parts_.state->touched();
  }
}

void Daemon::visitStateInForce(const std::function<void(const TaskState&)>& each) {
  MutexLock loading(loadMu_);
  for (const Task* task : tasks_) each(task->state());
}

void Daemon::catchUp(const std::vector<KnownTask>& known) {
  const ZonePtr zone = parts_.zone();
  // Said for every task first, then made up, so that the lines of what
  // passed come together.
  std::vector<std::pair<std::shared_ptr<Task>, Instant>> lateRuns;
  for (const KnownTask& entry : known) {
    const Expected<MatchSchedule> schedule = parseSchedule(entry.task->scheduleText());
    if (!schedule) continue;
    const ActivationCount missed = countActivations(*schedule, entry.lastDue, startedAt_, *zone);
    if (missed.count == 0) continue;
    const std::optional<Instant> late = lateRunActivation(entry.settings, missed, startedAt_);
    entry.task->missedWhileStopped(missed, late.has_value());
    if (late) lateRuns.emplace_back(entry.task, *late);
  }
  for (const auto& [task, due] : lateRuns) {
    // Counted as a run of the runner's, so that a stop waits for it too.
    Expected<std::thread> thread = countedRuns(runs_)([task = task, due = due] { task->runLate(due); });
    if (thread) {
      thread->detach();
    } else {
      task->missed(Error("the run could not be started: " + thread.error().text()));
    }
  }
}

// While an open has failed with the file there, tries the load again every
// reopenInterval until one opens it; ends once the runs are stopped.
void Daemon::reopenLoop() {
  MutexLock hold(mu_);
  for (;;) {
    reopenWanted_.wait(mu_, [this]() REQUIRES(mu_) { return stopped_ || !openFailure_.empty(); });
    if (stopped_) return;
    if (reopenWanted_.waitFor(mu_, parts_.reopenInterval,
                              [this]() REQUIRES(mu_) { return stopped_ || openFailure_.empty(); })) {
      continue;
    }
    hold.unlock();
    loadFile(true);
    hold.lock();
  }
}

int Daemon::stopRuns() {
  {
    MutexLock hold(runs_->mu);
    runs_->stopping = true;
  }
  {
    MutexLock hold(mu_);
    stopped_ = true;
    // Once the loop has ended, every run it launched is counted.
    if (scheduler_) scheduler_->stop();
  }
  reopenWanted_.notifyAll();
  MutexLock hold(runs_->mu);
  return runs_->going;
}

bool Daemon::awaitRuns(std::chrono::milliseconds limit) {
  MutexLock hold(runs_->mu);
  return runs_->ended.waitFor(runs_->mu, limit, [this]() REQUIRES(runs_->mu) { return runs_->going == 0; });
}

}  // namespace orbilet
