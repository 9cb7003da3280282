#pragma once
// What orbilet-service does with its command: talks to the service manager
// (install, uninstall, start, stop, status) or, for `run`, is the service.
// Windows only; elsewhere every command says so.

#include <ostream>

#include "service/service_options.h"

namespace orbilet {

// Carries out `options` (never help or version); gives the exit status: 0
// done, 1 failed (the system's text on `err`), 2 for `run` started by hand;
// `status` gives statusExitCode's, or 1 when the service cannot be asked (no
// such service, access refused). `uninstall` also removes the metrics file
// the service writes (serviceMetricsFile); one that is not there is fine,
// and one that cannot be removed is a warning on `err`, not a failure.
int runServiceCommand(const ServiceOptions& options, std::ostream& out, std::ostream& err);

// The exit codes a service ends with when it cannot start, and their texts.
enum ServiceExit : unsigned long {
  serviceFolderMissing = 1,
  serviceLogUnwritable = 2,
  serviceDaemonFailed = 3,
  serviceSettingsRefused = 4,
};
const char* serviceExitText(unsigned long code);

// The states the service manager reports a service in (the values of
// SERVICE_STOPPED to SERVICE_PAUSED).
enum ServiceState : unsigned long {
  serviceStopped = 1,
  serviceStartPending = 2,
  serviceStopPending = 3,
  serviceRunning = 4,
  serviceContinuePending = 5,
  servicePausePending = 6,
  servicePaused = 7,
};

// Whether `state` ends the wait that follows a start (`command` start) or a
// stop (`command` stop or uninstall). A stop ends in STOPPED alone: the
// service manager answers a stop control as soon as the service's handler
// has taken it, and the service may still read RUNNING for a while before it
// reports STOP_PENDING. A start ends in RUNNING, or in STOPPED when the
// service failed to start (after START_PENDING, or STOP_PENDING).
bool endsWait(ServiceAction command, unsigned long state);

// The exit status of `status` for a service in `state`: 0 when it runs, 3
// in every other state (stopped, starting, stopping), as service scripts
// read "not running".
int statusExitCode(unsigned long state);

}  // namespace orbilet
