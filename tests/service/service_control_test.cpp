#include "service/service_control.h"

#include <gtest/gtest.h>

namespace orbilet {
namespace {

// A stop control is answered while the service may still read RUNNING: that
// is no end of a stop. `status` exits with 0 only for a service that runs.
TEST(ServiceWait, AStopEndsOnlyInStoppedAStartInRunningOrStopped) {
  struct Case {
    unsigned long state;
    const char* name;
    bool endsStart;
    bool endsStop;
    int status;
  } cases[] = {
      {1, "STOPPED", true, true, 3},  {2, "START_PENDING", false, false, 3},    {3, "STOP_PENDING", false, false, 3},
      {4, "RUNNING", true, false, 0}, {5, "CONTINUE_PENDING", false, false, 3}, {6, "PAUSE_PENDING", false, false, 3},
      {7, "PAUSED", false, false, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusExitCode(c.state), c.status) << c.name;
    EXPECT_EQ(endsWait(ServiceAction::start, c.state), c.endsStart) << c.name;
    EXPECT_EQ(endsWait(ServiceAction::stop, c.state), c.endsStop) << c.name;
    EXPECT_EQ(endsWait(ServiceAction::uninstall, c.state), c.endsStop) << c.name;
  }
}

}  // namespace
}  // namespace orbilet
