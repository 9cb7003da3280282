#include "daemon/process_daemon.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/host_name.h"
#include "base/no_destructor.h"
#include "base/utf.h"
#include "base/version.h"
#include "cluster/claim.h"
#include "cluster/cluster_client.h"
#include "cluster/http_client.h"
#include "daemon/event_log.h"
#include "daemon/event_report.h"
#include "daemon/fleet_files.h"
#include "daemon/folder_lock.h"
#include "daemon/log.h"
#include "daemon/run_log.h"
#include "daemon/state_file.h"
#include "metrics/file_replace.h"
#include "metrics/metrics_file.h"
#include "schedule/zone_source.h"

namespace orbilet {
namespace {

// The process's daemon once startDaemon has made it; stopRuns and awaitRuns
// may come from another thread (the service's control handler) at any time.
std::atomic<Daemon*> processDaemon{nullptr};
// The writer of the metrics file, once started.
std::atomic<MetricsFile*> processMetricsFile{nullptr};
// The writer of the state file, once started.
std::atomic<MetricsFile*> processStateFile{nullptr};

// The first change after a quiet spell is written at once, the others within
// two seconds: a kill loses at most the activations of the last two seconds,
// and at a busy minute boundary of many thousands of tasks the file is made
// a few times, not once a run.
constexpr std::chrono::milliseconds stateInterval{2000};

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
  parts.warn = [path](const std::string& line) {
    logEventMessage(LogLevel::warning, "warning", {{"file", path}}, line);
  };
  parts.threads = systemThreads();
  parts.interval = metricsInterval;
  // Its thread writes on while the process ends.
  static NoDestructor<MetricsFile> file(std::move(parts));
  if (Status started = file->start(); !started.ok()) return started.error();
  processMetricsFile = file.get();
  return metrics;
}

// What the state file held at start, and its writer started. A file that
// cannot be read is a warning: the daemon runs on, without knowing what it
// missed.
std::shared_ptr<StateRecords> startState() {
  auto records = std::make_shared<StateRecords>([] {
    if (MetricsFile* file = processStateFile.load()) file->changed();
  });
  const std::string path(stateFileName);
  Expected<std::vector<TaskState>> read = loadStateFile(path);
  if (read) {
    records->restore(*read);
  } else if (read.error().kind() != ErrorKind::absent) {
    // None at all is a first start in this folder: nothing that ran before
    // can have been missed.
    logEventMessage(LogLevel::warning, "warning", {{"file", path}, {"reason", read.error()}},
                    stateReadWarning(read.error()));
  }
  MetricsFileParts parts = stateFileParts(records, path);
  parts.warn = [path](const std::string& line) {
    logEventMessage(LogLevel::warning, "warning", {{"file", path}}, line);
  };
  parts.threads = systemThreads();
  parts.interval = stateInterval;
  // Its thread writes on while the process ends.
  static NoDestructor<MetricsFile> file(std::move(parts));
  if (Status started = file->start(); !started.ok()) {
    logEvent(LogLevel::warning, "warning", {{"file", path}, {"reason", started.error()}},
             "Warning: Could not keep %s: %v\n", path, started.error());
    return records;
  }
  processStateFile = file.get();
  return records;
}

// The process's one daemon, made from `parts`.
Daemon& makeProcessDaemon(DaemonParts parts) {
  static NoDestructor<Daemon> daemon(std::move(parts));
  processDaemon = daemon.get();
  return *daemon;
}

}  // namespace

DaemonParts systemDaemonParts() {
  DaemonParts parts;
  parts.openTaskFile = [](bool wait) {
    const std::string name(taskFileName);
    return wait ? openTaskFile(name) : openTaskFileOnce(name);
  };
  parts.newRunner = [] { return std::make_unique<ScheduleRunner>(systemClock(), steadyTimer(), machineZone()); };
  parts.zone = [] { return machineZone()->last(); };
  parts.run = [](const std::string& command, const RunOptions& options) { return runInterpreter(command, options); };
  parts.threads = systemThreads();
  parts.now = [] { return systemClock()->now(); };
  return parts;
}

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
  settings.spread = fleet.spread;
  const std::string node = settings.node;
  std::string urls;
  for (const std::string& url : fleet.endpoints) urls += (urls.empty() ? "" : ",") + url;
  logEvent(LogLevel::info, "fleet", {{"cluster", settings.clusterName}, {"endpoints", urls}, {"node", settings.node}},
           "Sharing the schedule with cluster %s at %s as node %s\n", settings.clusterName, urls, settings.node);
  // Shared by the claims, which the runs share through the daemon's parts,
  // and by the sign-in's detached thread: it lasts as long as any of them.
  auto client = std::make_shared<ClusterClient>(std::move(settings));
  // Signed in before the first activation, on a thread of its own so that
  // the start waits for no cluster; the claims sign in again if need be.
  Expected<std::thread> signing = parts.threads([client, user = fleet.user] {
    if (Status signedIn = client->signInAhead(); !signedIn.ok()) {
      logEvent(LogLevel::warning, "warning", {{"reason", signedIn.error()}},
               "Warning: Could not sign in to the cluster yet: %v\n", signedIn.error());
    } else if (!user.empty()) {
      logEvent(LogLevel::info, "signed_in", {{"user", escapedText(user)}}, "Signed in to the cluster as %s\n",
               escapedText(user));
    }
  });
  if (signing) {
    signing->detach();
  } else {
    logEvent(LogLevel::warning, "warning", {{"reason", signing.error()}},
             "Warning: Could not sign in to the cluster ahead of the first run: %v\n", signing.error());
  }
  // The runs spread over the machines that are seen live: each says which
  // whenever that changes.
  if (Status announced = client->announce([cluster = fleet.clusterName](const std::vector<std::string>& nodes) {
        std::string names;
        for (const std::string& name : nodes) names += (names.empty() ? "" : ", ") + escapedText(name);
        logEvent(LogLevel::info, "fleet_nodes", {{"cluster", cluster}, {"nodes", names}},
                 "Live nodes of cluster %s: %s\n", cluster, names);
      });
      !announced.ok()) {
    logEvent(LogLevel::warning, "warning", {{"reason", announced.error()}},
             "Warning: this machine's runs do not spread over the fleet: %v\n", announced.error());
  }
  parts.claim = [client](const std::string& scheduleText, const std::string& command, Instant due, bool alone,
                         bool late) -> Expected<FleetAnswer> {
    RunHoldLost lost;
    if (alone) {
      lost = [scheduleText, command](const Error& why) {
        logEvent(LogLevel::warning, "warning", {{"command", command}, {"schedule", scheduleText}, {"reason", why}},
                 "Warning: another machine may start %s while its run goes on here: %v\n", command, why);
      };
    }
    const std::string task = taskKey(scheduleText, command);
    Expected<ClaimOutcome> outcome =
        late ? client->claimLate(task, due, command, alone, lost) : client->claim(task, due, command, alone, lost);
    if (!outcome) return outcome.error();
    FleetAnswer answer{outcome->won,     outcome->holder,       outcome->lastRun, outcome->nodeNameShared,
                       outcome->running, outcome->runningSince, nullptr};
    if (outcome->runLease != 0) {
      answer.endRun = [client, lease = outcome->runLease] { return client->endRun(lease); };
    }
    return answer;
  };
  // Each instant's lease is granted a few seconds before it, so that the
  // claims at the boundary are their transactions alone; the tasks due then
  // are told too, so that the live nodes share them evenly.
  parts.claimAhead = [client, spread = fleet.spread](const std::string& scheduleText, const std::string& command,
                                                     Instant next) {
    client->expect(next, spread ? taskKey(scheduleText, command) : std::string());
  };
  parts.runWhenUnreachable = fleet.runWhenUnreachable;
  parts.node = node;
  return Status::success();
}

RunFailedListener reportToEventLog(const std::string& source, const std::string& folder) {
  Expected<std::unique_ptr<EventLog>> opened = openEventLog(source);
  if (!opened) {
    logEvent(LogLevel::warning, "warning", {{"reason", opened.error()}},
             "Warning: orbilet's events do not reach the Event Log: %v", opened.error());
    return {};
  }
  // Held by the listeners, which live to the process's end.
  std::shared_ptr<EventLog> events = std::move(*opened);
  // Told under the log's lock, one event at a time.
  auto reports = std::make_shared<EventReports>(folder);
  addLogListener([events, reports](const LogEvent& event) {
    if (std::optional<EventReport> report = reports->of(event)) events->report(report->kind, report->strings);
  });
  return [events](const FailedRun& run) {
    const EventReport report = failedRunReport(run);
    events->report(report.kind, report.strings);
  };
}

Status startDaemon(const DaemonOptions& options, RunFailedListener runFailed) {
  logEventMessage(LogLevel::info, "starting", {}, "Starting Vantic...", true);
  // Which build wrote the log that follows.
  const std::string version = versionText("orbilet");
  const std::string_view platform = orbiletPlatform();
  logEvent(LogLevel::info, "version", {{"version", orbiletVersion()}, {"platform", platform}}, "%s for %s%s", version,
           platform, startLineOptions(options));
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
    logEvent(LogLevel::info, "zone_changed", {{"zone", zone.name()}}, "Time zone changed: schedules now follow %s\n",
             zone.name());
    // The next activations move with it.
    if (MetricsFile* file = processMetricsFile.load()) file->changed();
  });
  DaemonParts parts = systemDaemonParts();
  parts.taskDefaults = options.defaults;
  parts.hooks = options.hooks;
  parts.runFailed = std::move(runFailed);
  parts.state = startState();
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
    makeProcessDaemon(std::move(parts)).load();
    return created.error();
  }
  // The reload loop takes its notices to the process's end.
  static NoDestructor<std::unique_ptr<DirectoryNotifier>> watcher(std::move(*created));
  DirectoryNotifier* notifier = watcher->get();
  return makeProcessDaemon(std::move(parts))
      .start([notifier] { return notifier->take(); }, [notifier] { return notifier->registerDirectory("."); });
}

int stopRuns() {
  Daemon* daemon = processDaemon;
  return daemon ? daemon->stopRuns() : 0;
}

bool awaitRuns(std::chrono::milliseconds limit) {
  Daemon* daemon = processDaemon;
  return daemon ? daemon->awaitRuns(limit) : true;
}

void finishStateFile() {
  if (MetricsFile* file = processStateFile.exchange(nullptr)) file->stop();
}

}  // namespace orbilet
