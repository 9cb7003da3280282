#pragma once
// orbilet-service's `run`: the service itself. Windows only.

#include <ostream>

#include "service/service_options.h"

namespace orbilet {

// Hands this process to the service manager as the service `options.name`,
// which runs the daemon in `options.dir` until it is stopped, and gives 0
// then. A service that cannot start reports one of the exit codes of
// service_control.h to the service manager. Started by hand, not by the
// service manager, it says so on `err` and gives 2. Once per process.
int runService(const ServiceOptions& options, std::ostream& err);

}  // namespace orbilet
