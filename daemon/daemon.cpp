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

// The runner in force; replaced by every load that could open the file.
std::unique_ptr<ScheduleRunner> scheduler;
// Serialises loads and guards `stopped` and `openFailure`.
std::mutex mu;
// Set by stopRuns: no load builds a runner any more.
bool stopped = false;

// A load whose open failed while the file is there (a program holds it with
// no sharing, say) is tried again at this interval, for the end of such a
// hold brings no change notice.
constexpr std::chrono::seconds reopenInterval{5};
// The warning of the last load whose open failed, while the file is there
// and the open is to be tried again; empty otherwise.
std::string openFailure;
// Wakes the thread that tries the open again.
std::condition_variable reopenWanted;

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

// Throws the whole schedule away and rebuilds it from the task file. When the
// file cannot be opened, the tasks in force stay.
void loadTasks(bool again = false) {
  std::lock_guard<std::mutex> hold(mu);
  if (stopped) return;
  // The open may wait a few seconds for a program that holds the file while
  // it saves it; the tasks in force run on meanwhile. A try again does not
  // wait: it comes back soon enough.
  const std::string name(taskFileName);
  Expected<std::unique_ptr<ByteSource>> file = again ? openTaskFileOnce(name) : openTaskFile(name);
  if (!file) {
    // Said once for as long as the reason stays the same.
    const std::string warning = "Warning: Could not open orbilet.ini: " + file.error().text();
    if (warning != openFailure) logFormatted("%s", warning);
    // A file that is not there comes back with a change notice.
    openFailure = file.error().kind() == ErrorKind::absent ? std::string() : warning;
    reopenWanted.notify_all();
    return;
  }
  // Loaded as after a save, which the end of a hold does not announce.
  if (again) logValues("orbilet.ini changed! Reloading tasks...");
  openFailure.clear();
  if (scheduler) scheduler->stop();
  scheduler = std::make_unique<ScheduleRunner>();
  scheduler->onClockStep([](std::chrono::nanoseconds step) { logFormatted("%s", clockStepMessage(step)); });
  int count = readTaskLines(
      **file,
      [](const std::string& cronSpec, const std::string& command) {
        return scheduler
            ->add(
                cronSpec, [command] { executeTask(command); },
                [command](const Error& missed) { logFormatted("Error running %s: %v\n", command, missed); },
                [cronSpec, command](const PassedOver& passed) {
                  for (const std::string& message :
                       passedOverMessages(cronSpec, command, passed, *machineZone()->last())) {
                    logFormatted("%s", message);
                  }
                });
      },
      [](const std::string& message, std::optional<long long>) { logFormatted("%s", message); });
  if (Status failed = scheduler->start()) {
    logFormatted("Error: no task will run, the schedule could not be started: %v\n", *failed);
    return;
  }
  logFormatted("Successfully loaded %d tasks.\n", count);
}

// For the life of the process: while an open has failed with the file there,
// tries the load again every reopenInterval until one opens it.
void reopenLoop() {
  std::unique_lock<std::mutex> hold(mu);
  for (;;) {
    reopenWanted.wait(hold, [] { return stopped || !openFailure.empty(); });
    if (stopped) return;
    if (reopenWanted.wait_for(hold, reopenInterval, [] { return stopped || openFailure.empty(); })) continue;
    hold.unlock();
    loadTasks(true);
    hold.lock();
  }
}

}  // namespace

Status startDaemon() {
  logValues("Starting Vantic...");
  // A second daemon in the folder would run every task twice.
  LockAttempt attempt = lockFolder();
  if (attempt.heldByAnother) return Error("Another orbilet is already running in this folder: " + currentFolder());
  // Unguarded, a second daemon could start beside this one and run every
  // task twice: better not to start.
  if (attempt.error) {
    return Error("Could not lock this folder (a second orbilet could run every task twice): " + attempt.error->text());
  }
  // Held until the process ends.
  attempt.lock.release();
  // Runners look at the machine's zone at least once a minute; the first to
  // see it changed follows it and has it said here.
  machineZone()->onChange(
      [](const TimeZone& zone) { logFormatted("Time zone changed: schedules now follow %s\n", zone.name()); });
  std::thread(reopenLoop).detach();
  loadTasks();

  Expected<std::unique_ptr<DirectoryNotifier>> created = DirectoryNotifier::create();
  if (!created) return created.error();
  // The notifier lives until the process ends.
  DirectoryNotifier* watcher = created->release();
  // The loop takes the notifier's errors before the directory is registered:
  // errors are handed over one by one, so a registration that reports one
  // would otherwise wait for ever.
  std::thread([watcher] { runReloadLoop([watcher] { return watcher->take(); }, [] { loadTasks(); }); }).detach();
  return watcher->registerDirectory(".");
}

int stopRuns() {
  {
    std::lock_guard<std::mutex> hold(mu);
    stopped = true;
    if (scheduler) scheduler->stop();
  }
  reopenWanted.notify_all();
  std::lock_guard hold(runsMu);
  return runsGoing;
}

bool awaitRuns(std::chrono::milliseconds limit) {
  std::unique_lock hold(runsMu);
  return runEnded.wait_for(hold, limit, [] { return runsGoing == 0; });
}

}  // namespace orbilet
