/*
 * Builds the registry path of an event source, relative to HKEY_LOCAL_MACHINE.
 */
#include "daemon/event_log.h"

namespace orbilet {

std::string eventSourceKey(const std::string& source) {
  return "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source;
}

}  // namespace orbilet
