// The console daemon: banner, first load of the task file, change watching,
// then the main thread waits for ever. No interrupt handler is installed, so
// Ctrl+C or the end of the session ends the process at once with no further
// line.

#include <cstdio>

#include "base/command_line.h"
#include "base/mutex.h"
#include "base/version.h"
#include "daemon/event_log.h"
#include "daemon/fleet_files.h"
#include "daemon/folder_lock.h"
#include "daemon/log.h"
#include "daemon/log_output.h"
#include "daemon/process_daemon.h"

using namespace orbilet;

namespace {

[[noreturn]] void waitForever() {
  Mutex lock;
  CondVar never;
  MutexLock hold(lock);
  for (;;) never.wait(lock);
}

int usageError(const Error& error) {
  std::fprintf(stderr, "orbilet: %s\n\n%s", error.text().c_str(), daemonUsage().c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Expected<DaemonOptions> options = parseDaemonArguments(commandLineArguments(argc, argv));
  if (!options) return usageError(options.error());
  if (options->help) {
    std::fputs(daemonUsage().c_str(), stdout);
    return 0;
  }
  if (options->version) {
    std::printf("%s\n", versionText("orbilet").c_str());
    return 0;
  }
  // A file that cannot serve is said now, not at the first activation.
  if (Status refused = checkFleetFiles(options->fleet); !refused.ok()) return usageError(refused.error());
  keepRunningWithoutReader();
  setLogFormat(options->logFormat);
  RunFailedListener runFailed;
  if (options->eventLog) {
    // As a service's install registers its own: Event Viewer takes the texts
    // from this program.
    if (Status registered = registerEventSource(consoleEventSource, ""); !registered.ok()) {
      logEvent(LogLevel::warning, "warning", {{"reason", registered.error()}},
               "Warning: Event Viewer will not show the texts of orbilet's events: %v", registered.error());
    }
    runFailed = reportToEventLog(consoleEventSource, currentFolder());
  }
  if (Status failed = startDaemon(*options, std::move(runFailed)); !failed.ok()) logFatal(failed.error());
  waitForever();
}
