/*
 * Wraps gethostname, giving its failure as an Error.
 */
#include <unistd.h>

#include "base/host_name.h"
#include "base/system_error.h"

namespace orbilet {

Expected<std::string> hostName() {
  char name[256] = {};
  // The last byte is held back as a terminator.
  if (::gethostname(name, sizeof name - 1) != 0) return lastSystemError("gethostname");
  return std::string(name);
}

}  // namespace orbilet
