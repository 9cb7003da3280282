#include "daemon/daemon.h"

#include <atomic>
#include <deque>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/host_name.h"
#include "base/utf.h"
#include "base/version.h"
#include "cluster/claim.h"
#include "cluster/cluster_client.h"
#include "cluster/http_client.h"
#include "daemon/fleet_files.h"
#include "daemon/folder_lock.h"
#include "daemon/log.h"
#include "daemon/reload_loop.h"
#include "daemon/run_log.h"
#include "metrics/file_replace.h"
#include "metrics/metrics_file.h"
#include "schedule/zone_source.h"

namespace orbilet {

struct Daemon::Runs {
  explicit Runs(DaemonParts parts) : parts(std::move(parts)) {}

  // Counts a run launched, unless stop has begun.
  bool enter() {
    std::lock_guard hold(mu);
    if (stopping) return false;
    ++going;
    return true;
  }
  void leave() {
    std::lock_guard hold(mu);
    --going;
    ended.notify_all();
  }
  bool stopped() {
    std::lock_guard hold(mu);
    return stopping;
  }

  const DaemonParts parts;
  std::mutex mu;
  std::condition_variable ended;
  int going = 0;
  bool stopping = false;
};

namespace {

using SharedRuns = std::shared_ptr<Daemon::Runs>;

// A double run of a backup or a payment is worse than a missed one: when
// the fleet cannot decide, the run is skipped (unless the daemon was told to
// run anyway) and the log says so once.
bool claimed(const DaemonParts& parts, const std::string& scheduleText, const std::string& command,
             const TaskHandle& task, Instant due) {
  const Expected<FleetAnswer> answer = parts.claim(scheduleText, command, due);
  if (!answer) {
    if (parts.runWhenUnreachable) {
      logFormatted("Warning: running %s although the cluster did not answer: %v\n", command, answer.error());
      return true;
    }
    logFormatted("Error running %s: not run: the cluster did not answer: %v\n", command, answer.error());
    if (task) parts.metrics->runMissed(task);
    return false;
  }
  // Not run, as one that another machine ran: no run is missed by the
  // cluster's fault.
  if (answer->tooOld) {
    logFormatted("%s", skippedLateRunMessage(command, due, *machineZone()->last()));
    return false;
  }
  if (answer->nodeNameShared) {
    logFormatted("Warning: another machine claims activations as node %s; give each machine its own --node\n",
                 answer->holder);
  }
  if (!answer->won) {
    logFormatted("Skipped %s: run by %s\n", command, escapedText(answer->holder));
    return false;
  }
  return true;
}

// One activation of one task, on the run's own thread: runs the command
// through the interpreter and logs its start, any failure and what it
// printed. A run launched just before stop began does not begin.
void execute(Daemon::Runs& runs, const std::string& scheduleText, const std::string& command, const TaskHandle& task,
             Instant due) {
  const DaemonParts& parts = runs.parts;
  if (task) parts.metrics->cameDue(task, due);
  if (runs.stopped()) {
    logFormatted("Error running %s: not run: orbilet is stopping\n", command);
    if (task) parts.metrics->runMissed(task);
    return;
  }
  if (parts.claim && !claimed(parts, scheduleText, command, task, due)) return;
  logFormatted("Executing: %s\n", command);
  const std::optional<RunStart> started =
      task ? std::optional<RunStart>(parts.metrics->runStarted(task)) : std::nullopt;
  RunResult run = parts.run(command);
  if (!run.error.ok()) logFormatted("Error running %s: %v\n", command, run.error.error());
  if (!run.out.empty()) logRunOutput(command, std::move(run.out));
  // Told once the run's lines are in the log, so that the file never shows
  // a run the log does not.
  if (started) parts.metrics->runEnded(task, *started, {!run.error.ok(), run.exitCode});
}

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

// Schedule and command apart, whatever bytes they hold.
std::string entryKey(const std::string& scheduleText, const std::string& command) {
  std::string key = scheduleText;
  key += '\0';
  key += command;
  return key;
}

}  // namespace

DaemonParts systemDaemonParts() {
  DaemonParts parts;
  parts.openTaskFile = [](bool wait) {
    const std::string name(taskFileName);
    return wait ? openTaskFile(name) : openTaskFileOnce(name);
  };
  parts.newRunner = [] { return std::make_unique<ScheduleRunner>(); };
  parts.run = [](const std::string& command) { return runInterpreter(command); };
  parts.threads = systemThreads();
  return parts;
}

Daemon::Daemon(DaemonParts parts) : runs_(std::make_shared<Runs>(std::move(parts))), parts_(runs_->parts) {}

Daemon::~Daemon() {
  stopRuns();
  // Not for what the runs use, which they hold, but so that their lines
  // come before whatever the owner does next.
  awaitRuns(runsAwaitedAtEnd);
  if (reopener_.joinable()) reopener_.join();
  if (reloader_.joinable()) reloader_.join();
}

Status Daemon::start(std::function<NotifierEvent()> take, std::function<Status()> watch) {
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
  std::lock_guard<std::mutex> hold(mu_);
  if (stopped_) return;
  // The open may wait a few seconds for a program that holds the file while
  // it saves it; the tasks in force run on meanwhile. A try again does not
  // wait: it comes back soon enough.
  Expected<std::unique_ptr<ByteSource>> file = parts_.openTaskFile(!again);
  if (!file) {
    // Said once for as long as the reason stays the same.
    const std::string warning = "Warning: Could not open orbilet.ini: " + file.error().text();
    if (warning != openFailure_) logFormatted("%s", warning);
    // A file that is not there comes back with a change notice.
    openFailure_ = file.error().kind() == ErrorKind::absent ? std::string() : warning;
    reopenWanted_.notify_all();
    if (parts_.metrics) parts_.metrics->loadFailed();
    return;
  }
  // Loaded as after a save, which the end of a hold does not announce.
  if (again) logValues("orbilet.ini changed! Reloading tasks...");
  openFailure_.clear();
  // The new runner resumes where this one stops: what falls due while the
  // file is read runs once it is read, and each line kept hands on what its
  // entry had done (identical lines in their order).
  std::optional<RunnerProgress> previous = scheduler_ ? scheduler_->stop() : std::nullopt;
  std::unordered_map<std::string, std::deque<Instant>> doneByKey;
  if (previous) {
    for (std::size_t i = 0; i < entryKeys_.size() && i < previous->doneUpTo.size(); ++i) {
      if (previous->doneUpTo[i]) doneByKey[entryKeys_[i]].push_back(*previous->doneUpTo[i]);
    }
  }
  entryKeys_.clear();
  std::vector<std::optional<Instant>> carried;
  scheduler_ = parts_.newRunner();
  ScheduleRunner& runner = *scheduler_;
  runner.onClockStep([](std::chrono::nanoseconds step) { logFormatted("%s", clockStepMessage(step)); });
  runner.startActionsWith(countedRuns(runs_));
  TaskMetrics* metrics = parts_.metrics.get();
  if (metrics) metrics->beginLoad();
  const TaskLineCounts count = readTaskLines(
      **file,
      [this, &runner, metrics, &doneByKey, &carried](const std::string& scheduleText, const std::string& command) {
        const TaskHandle task = metrics ? metrics->task(scheduleText, command) : nullptr;
        const SharedRuns runs = runs_;
        std::function<void(std::optional<Instant>)> scheduled;
        if (task) scheduled = [runs, task](std::optional<Instant> next) { runs->parts.metrics->scheduled(task, next); };
        Status added = runner.add(
            scheduleText,
            [runs, scheduleText, command, task](Instant due) { execute(*runs, scheduleText, command, task, due); },
            [runs, command, task](const Error& missed) {
              logFormatted("Error running %s: %v\n", command, missed);
              if (!task) return;
              runs->parts.metrics->cameDue(task, std::nullopt);
              runs->parts.metrics->runMissed(task);
            },
            [runs, scheduleText, command, task](const PassedOver& passed) {
              for (const std::string& message :
                   passedOverMessages(scheduleText, command, passed, *machineZone()->last())) {
                logFormatted("%s", message);
              }
              if (task) runs->parts.metrics->passedOver(task, passed.missed);
            },
            std::move(scheduled));
        if (!added.ok()) return added;
        if (task) metrics->accept(task);
        std::string key = entryKey(scheduleText, command);
        std::deque<Instant>* done = nullptr;
        if (auto it = doneByKey.find(key); it != doneByKey.end() && !it->second.empty()) done = &it->second;
        carried.push_back(done ? std::optional<Instant>(done->front()) : std::nullopt);
        if (done) done->pop_front();
        entryKeys_.push_back(std::move(key));
        return added;
      },
      [](const std::string& message, std::optional<long long>) { logFormatted("%s", message); });
  Status started = Status::success();
  if (previous) {
    previous->doneUpTo = std::move(carried);
    started = runner.resume(std::move(*previous));
  } else {
    started = runner.start();
  }
  if (metrics) metrics->endLoad(started.ok() ? count.registered : 0, count.refused);
  if (!started.ok()) {
    logFormatted("Error: no task will run, the schedule could not be started: %v\n", started.error());
    return;
  }
  logFormatted("Successfully loaded %d tasks.\n", count.registered);
}

// While an open has failed with the file there, tries the load again every
// reopenInterval until one opens it; ends once the runs are stopped.
void Daemon::reopenLoop() {
  std::unique_lock<std::mutex> hold(mu_);
  for (;;) {
    reopenWanted_.wait(hold, [this] { return stopped_ || !openFailure_.empty(); });
    if (stopped_) return;
    if (reopenWanted_.wait_for(hold, parts_.reopenInterval, [this] { return stopped_ || openFailure_.empty(); })) {
      continue;
    }
    hold.unlock();
    loadFile(true);
    hold.lock();
  }
}

int Daemon::stopRuns() {
  {
    std::lock_guard hold(runs_->mu);
    runs_->stopping = true;
  }
  {
    std::lock_guard<std::mutex> hold(mu_);
    stopped_ = true;
    // Once the loop has ended, every run it launched is counted.
    if (scheduler_) scheduler_->stop();
  }
  reopenWanted_.notify_all();
  std::lock_guard hold(runs_->mu);
  return runs_->going;
}

bool Daemon::awaitRuns(std::chrono::milliseconds limit) {
  std::unique_lock hold(runs_->mu);
  return runs_->ended.wait_for(hold, limit, [this] { return runs_->going == 0; });
}

namespace {

// The process's daemon, made by startDaemon and never destroyed: runs on
// detached threads of its own may still use it after main has returned.
std::atomic<Daemon*> processDaemon{nullptr};
// The same for the writer of the metrics file.
std::atomic<MetricsFile*> processMetricsFile{nullptr};

// Changes within this interval of a write share the next one. At 10,000
// tasks the file is some megabytes and takes tens of milliseconds to make
// and write, while a busy minute ends its runs over some seconds.
constexpr std::chrono::milliseconds metricsInterval{5000};

// The metrics kept for the file `path`, and its writer started.
Expected<std::shared_ptr<TaskMetrics>> startMetrics(const std::string& path) {
  auto metrics = std::make_shared<TaskMetrics>(systemClock(), machineZone(), [] {
    if (MetricsFile* file = processMetricsFile.load()) file->changed();
  });
  MetricsFileParts parts;
  parts.path = path;
  parts.render = [metrics] { return metrics->text(); };
  parts.replace = [](const std::string& file, std::string_view text) {
    return replaceFile(file, text, std::chrono::seconds(3));
  };
  parts.warn = [](const std::string& line) { logFormatted("%s", line); };
  parts.threads = systemThreads();
  parts.interval = metricsInterval;
  auto* file = new MetricsFile(std::move(parts));
  if (Status started = file->start(); !started.ok()) {
    delete file;
    return started.error();
  }
  processMetricsFile = file;
  return metrics;
}

}  // namespace

Status joinFleet(const FleetOptions& fleet, DaemonParts& parts) {
  if (Status http = openHttpBackend(); !http.ok()) return http;
  ClusterSettings settings;
  settings.endpoints = fleet.endpoints;
  settings.clusterName = fleet.clusterName;
  settings.node = fleet.node;
  if (settings.node.empty()) {
    Expected<std::string> host = hostName();
    if (!host)
      return Error("Could not learn this machine's name for the cluster (give --node): " + host.error().text());
    // The name goes into the claims and into the other machines' logs.
    settings.node = escapedText(*host);
  }
  settings.user = fleet.user;
  if (!fleet.passwordFile.empty()) {
    // Read again here, checked at start: the password never travels on a
    // command line.
    Expected<std::string> password = readPasswordFile(fleet.passwordFile);
    if (!password) return password.error();
    settings.password = std::move(*password);
  }
  settings.caFile = fleet.caFile;
  settings.window = fleet.window;
  std::string urls;
  for (const std::string& url : fleet.endpoints) urls += (urls.empty() ? "" : ",") + url;
  logFormatted("Sharing the schedule with cluster %s at %s as node %s\n", settings.clusterName, urls, settings.node);
  // The client serves the process's runs to its end.
  auto client = std::make_shared<ClusterClient>(std::move(settings));
  // Signed in before the first activation, on a thread of its own so that
  // the start waits for no cluster; the claims sign in again if need be.
  Expected<std::thread> signing = parts.threads([client, user = fleet.user] {
    if (Status signedIn = client->signInAhead(); !signedIn.ok()) {
      logFormatted("Warning: Could not sign in to the cluster yet: %v\n", signedIn.error());
    } else if (!user.empty()) {
      logFormatted("Signed in to the cluster as %s\n", escapedText(user));
    }
  });
  if (signing) {
    signing->detach();
  } else {
    logFormatted("Warning: Could not sign in to the cluster ahead of the first run: %v\n", signing.error());
  }
  parts.claim = [client](const std::string& scheduleText, const std::string& command,
                         Instant due) -> Expected<FleetAnswer> {
    Expected<ClaimOutcome> outcome = client->claim(taskKey(scheduleText, command), due, command);
    if (!outcome) return outcome.error();
    return FleetAnswer{outcome->won, outcome->holder, outcome->tooOld, outcome->nodeNameShared};
  };
  parts.runWhenUnreachable = fleet.runWhenUnreachable;
  return Status::success();
}

Status startDaemon(const DaemonOptions& options) {
  logValues("Starting Vantic...");
  // Which build wrote the log that follows.
  logFormatted("%s for %s", versionText("orbilet"), orbiletPlatform());
  // A second daemon in the folder would run every task twice.
  LockAttempt attempt = lockFolder();
  if (attempt.heldByAnother) return Error("Another orbilet is already running in this folder: " + currentFolder());
  // Unguarded, a second daemon could start beside this one and run every
  // task twice: better not to start.
  if (!attempt.error.ok()) {
    return Error("Could not lock this folder (a second orbilet could run every task twice): " +
                 attempt.error.error().text());
  }
  // Held until the process ends.
  attempt.lock.release();
  // Runners look at the machine's zone at least once a minute; the first to
  // see it changed follows it and has it said here.
  machineZone()->onChange([](const TimeZone& zone) {
    logFormatted("Time zone changed: schedules now follow %s\n", zone.name());
    // The next activations move with it.
    if (MetricsFile* file = processMetricsFile.load()) file->changed();
  });
  DaemonParts parts = systemDaemonParts();
  if (!options.metricsFile.empty()) {
    Expected<std::shared_ptr<TaskMetrics>> metrics = startMetrics(options.metricsFile);
    if (!metrics) return metrics.error();
    parts.metrics = std::move(*metrics);
  }
  if (!options.fleet.endpoints.empty()) {
    if (Status joined = joinFleet(options.fleet, parts); !joined.ok()) return joined;
  }

  Expected<std::unique_ptr<DirectoryNotifier>> created = DirectoryNotifier::create();
  if (!created) {
    // As before the folder was watched: the tasks are loaded and said, then
    // the failure ends the program.
    Daemon* daemon = new Daemon(std::move(parts));
    processDaemon = daemon;
    daemon->load();
    return created.error();
  }
  // The notifier lives until the process ends.
  DirectoryNotifier* watcher = created->release();
  Daemon* daemon = new Daemon(std::move(parts));
  processDaemon = daemon;
  return daemon->start([watcher] { return watcher->take(); }, [watcher] { return watcher->registerDirectory("."); });
}

int stopRuns() {
  Daemon* daemon = processDaemon;
  return daemon ? daemon->stopRuns() : 0;
}

bool awaitRuns(std::chrono::milliseconds limit) {
  Daemon* daemon = processDaemon;
  return daemon ? daemon->awaitRuns(limit) : true;
}

}  // namespace orbilet
