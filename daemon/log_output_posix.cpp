#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "daemon/log.h"
#include "daemon/log_output.h"
#include "schedule/zone_source.h"

namespace orbilet {

// A write to a pipe whose reader has gone then fails with EPIPE, and the line
// is dropped, instead of SIGPIPE ending the daemon. Children get the default
// back (the launcher resets it), so commands see a closed pipe as usual.
void keepRunningWithoutReader() { ::signal(SIGPIPE, SIG_IGN); }

void writeStandardError(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(2, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

LogTime localTimeOf(const struct timespec& precise) {
  // The zone the runs follow, not the C library's: that reads a zone file
  // named by TZ only once per process, and would go on showing the old zone
  // after the machine's has changed.
  using namespace std::chrono;
  const sys_seconds now{seconds(precise.tv_sec)};
  const seconds offset = machineZone()->last()->periodAt(now).offset;
  const sys_seconds local = now + offset;
  const sys_days day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(local - day);
  return {static_cast<int>(date.year()),
          static_cast<int>(static_cast<unsigned>(date.month())),
          static_cast<int>(static_cast<unsigned>(date.day())),
          static_cast<int>(time.hours().count()),
          static_cast<int>(time.minutes().count()),
          static_cast<int>(time.seconds().count()),
          static_cast<int>(precise.tv_nsec / 1000000),
          static_cast<int>(offset.count())};
}

}  // namespace

LogTime localNow() {
  // Not time(): it reads the kernel's coarse clock, which trails the real
  // one by up to a tick, so a run started just after a minute boundary would
  // be logged in the minute before it.
  struct timespec precise {};
  ::clock_gettime(CLOCK_REALTIME, &precise);
  return localTimeOf(precise);
}

LogTime preciseLocalNow() { return localNow(); }

void exitNow(int status) { ::_exit(status); }

}  // namespace orbilet
