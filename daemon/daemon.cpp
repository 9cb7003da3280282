#include "daemon/daemon.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "daemon/folder_lock.h"
#include "daemon/log.h"
#include "daemon/reload_loop.h"
#include "daemon/run_log.h"
#include "daemon/task_file.h"
#include "launch/process.h"
#include "schedule/schedule_runner.h"
#include "schedule/zone_source.h"
#include "watch/dir_notifier.h"

namespace orbilet {
namespace {

// The runner in force; replaced by every load.
std::unique_ptr<ScheduleRunner> scheduler;
// Serialises loads and guards `stopped`.
std::mutex mu;
// Set by stopRuns: no load builds a runner any more.
bool stopped = false;

// The runs going now, and word when one ends.
std::mutex runsMu;
std::condition_variable runEnded;
int runsGoing = 0;

// Counts a run while it lives.
class RunCount {
 public:
  RunCount() {
    std::lock_guard hold(runsMu);
    ++runsGoing;
  }
  ~RunCount() {
    std::lock_guard hold(runsMu);
    --runsGoing;
    runEnded.notify_all();
  }
  RunCount(const RunCount&) = delete;
  RunCount& operator=(const RunCount&) = delete;
};

// One activation of one task: runs the command through the interpreter and
// logs its start, any failure and what it printed. Any thread may call it.
void executeTask(const std::string& command) {
  const RunCount counted;
  logFormatted("Executing: %s\n", command);
  RunResult run = runCaptured("cmd", {"/c", command});
  if (run.error) logFormatted("Error running %s: %v\n", command, *run.error);
  if (!run.out.empty()) logRunOutput(command, std::move(run.out));
}

// Throws the whole schedule away and rebuilds it from the task file.
void loadTasks() {
  std::lock_guard<std::mutex> hold(mu);
  if (stopped) return;
  // The open may wait a few seconds for a program that holds the file while
  // it saves it; the tasks in force run on meanwhile.
  Expected<std::unique_ptr<ByteSource>> file = openTaskFile(std::string(taskFileName));
  if (scheduler) scheduler->stop();
  scheduler = std::make_unique<ScheduleRunner>();
  if (!file) {
    logFormatted("Warning: Could not open orbilet.ini: %v", file.error());
    return;
  }
  int count = readTaskLines(
      **file,
      [](const std::string& cronSpec, const std::string& command) {
        return scheduler
            ->add(
                cronSpec, [command] { executeTask(command); },
                [command](const Error& missed) { logFormatted("Error running %s: %v\n", command, missed); })
            .second;
      },
      [](const std::string& message, std::optional<long long>) { logFormatted("%s", message); });
  if (Status failed = scheduler->start()) {
    logFormatted("Error: no task will run, the schedule could not be started: %v\n", *failed);
    return;
  }
  logFormatted("Successfully loaded %d tasks.\n", count);
}

}  // namespace

Status startDaemon() {
  logValues("Starting Vantic...");
  // A second daemon in the folder would run every task twice.
  LockAttempt attempt = lockFolder();
  if (attempt.heldByAnother) return Error("Another orbilet is already running in this folder: " + currentFolder());
  // A folder where the lock cannot be made (read-only, say) still runs its
  // tasks, unguarded.
  if (attempt.error) logFormatted("Warning: Could not lock orbilet.lock: %v", *attempt.error);
  // Held until the process ends.
  attempt.lock.release();
  // Runners look at the machine's zone at least once a minute; the first to
  // see it changed follows it and has it said here.
  machineZone()->onChange(
      [](const TimeZone& zone) { logFormatted("Time zone changed: schedules now follow %s\n", zone.name()); });
  loadTasks();

  Expected<std::unique_ptr<DirectoryNotifier>> created = DirectoryNotifier::create();
  if (!created) return created.error();
  // The notifier lives until the process ends.
  DirectoryNotifier* watcher = created->release();
  // The loop takes the notifier's errors before the directory is registered:
  // errors are handed over one by one, so a registration that reports one
  // would otherwise wait for ever.
  std::thread([watcher] { runReloadLoop([watcher] { return watcher->take(); }, loadTasks); }).detach();
  return watcher->registerDirectory(".");
}

int stopRuns() {
  {
    std::lock_guard<std::mutex> hold(mu);
    stopped = true;
    if (scheduler) scheduler->stop();
  }
  std::lock_guard hold(runsMu);
  return runsGoing;
}

bool awaitRuns(std::chrono::milliseconds limit) {
  std::unique_lock hold(runsMu);
  return runEnded.wait_for(hold, limit, [] { return runsGoing == 0; });
}

}  // namespace orbilet
