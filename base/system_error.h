#pragma once
// Errors of system calls: the call's name, ": ", and the system's message for
// the error code (Windows: FormatMessageW, English where available; POSIX:
// strerror).

#include <string>
#include <string_view>

#include "base/error.h"

namespace orbilet {

// The system's message for an error code (a Windows error code or an errno).
std::string systemMessage(unsigned long code);

// "context: " followed by the system's message for `code`.
Error systemError(std::string_view context, unsigned long code);

// The same for the calling thread's last error (GetLastError or errno).
Error lastSystemError(std::string_view context);

}  // namespace orbilet
