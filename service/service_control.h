#pragma once
// What orbilet-service does with its command: talks to the service manager
// (install, uninstall, start, stop, status) or, for `run`, is the service.
// Windows only; elsewhere every command says so.

#include <ostream>

#include "service/service_options.h"

namespace orbilet {

// Carries out `options` (never help); gives the exit status: 0 done, 1
// failed (the system's text on `err`), 2 for `run` started by hand.
int runServiceCommand(const ServiceOptions& options, std::ostream& out, std::ostream& err);

// The exit codes a service ends with when it cannot start, and their texts.
enum ServiceExit : unsigned long {
  serviceFolderMissing = 1,
  serviceLogUnwritable = 2,
  serviceDaemonFailed = 3,
};
const char* serviceExitText(unsigned long code);

}  // namespace orbilet
