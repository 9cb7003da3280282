#include "daemon/run_log.h"

#include <utility>

#include "daemon/log.h"

namespace orbilet {

void logRunOutput(const std::string& command, std::string output) {
  // "Output for %s: %s\n", in place.
  output.insert(0, "Output for " + command + ": ");
  output.push_back('\n');
  logOwnedMessage(std::move(output));
}

}  // namespace orbilet
