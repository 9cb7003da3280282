#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "daemon/log.h"

namespace orbilet {

// A write to a pipe whose reader has gone then fails with EPIPE, and the line
// is dropped, instead of SIGPIPE ending the daemon. Children get the default
// back (the launcher resets it), so commands see a closed pipe as usual.
void keepRunningWithoutReader() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace orbilet

namespace orbilet::logsys {

void writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(2, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

LogTime localNow() {
  // Not time(): it reads the kernel's coarse clock, which trails the real
  // one by up to a tick, so a run started just after a minute boundary would
  // be logged in the minute before it.
  struct timespec precise {};
  ::clock_gettime(CLOCK_REALTIME, &precise);
  time_t now = precise.tv_sec;
  struct tm local {};
  ::localtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

void exitNow(int status) { ::_exit(status); }

}  // namespace orbilet::logsys
