/*
 * Answers each command with a refusal on err and exit status 1.
 */
#include "service/service_control.h"

namespace orbilet {

int runServiceCommand(const ServiceOptions&, std::ostream&, std::ostream& err) {
  err << "orbilet-service runs on Windows only; natively, run orbilet under the system's service manager\n";
  return 1;
}

}  // namespace orbilet
