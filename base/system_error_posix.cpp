#include <errno.h>
#include <string.h>

#include "base/system_error.h"

namespace orbilet {

std::string systemMessage(unsigned long code) {
  char buffer[256];
  // The GNU strerror_r gives a pointer that may or may not be the buffer.
  return ::strerror_r(static_cast<int>(code), buffer, sizeof buffer);
}

Error systemError(std::string_view context, unsigned long code) {
  return Error(std::string(context) + ": " + systemMessage(code));
}

Error lastSystemError(std::string_view context) { return systemError(context, static_cast<unsigned long>(errno)); }

}  // namespace orbilet
