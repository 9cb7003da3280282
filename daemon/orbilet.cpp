// The console daemon: banner, first load of the task file, change watching,
// then the main thread waits for ever. No interrupt handler is installed, so
// Ctrl+C or the end of the session ends the process at once with no further
// line.

#include <condition_variable>
#include <mutex>

#include "daemon/daemon.h"
#include "daemon/log.h"
#include "daemon/log_output.h"

using namespace orbilet;

namespace {

[[noreturn]] void waitForever() {
  std::mutex lock;
  std::condition_variable never;
  std::unique_lock<std::mutex> hold(lock);
  for (;;) never.wait(hold);
}

}  // namespace

int main() {
  keepRunningWithoutReader();
  if (Status failed = startDaemon(); !failed.ok()) logFatal(failed.error());
  waitForever();
}
