#include "service/service_control.h"

#include <gtest/gtest.h>

namespace orbilet {
namespace {

TEST(ServiceWait, AStopEndsOnlyInStoppedAStartInRunningOrStopped) {
  // A stop control is answered while the service may still read RUNNING:
  // that is no end of a stop.
  struct Case {
    unsigned long state;
    const char* name;
    bool endsStart;
    bool endsStop;
  } cases[] = {
      {1, "STOPPED", true, true},
      {2, "START_PENDING", false, false},
      {3, "STOP_PENDING", false, false},
      {4, "RUNNING", true, false},
      {5, "CONTINUE_PENDING", false, false},
      {6, "PAUSE_PENDING", false, false},
      {7, "PAUSED", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(endsWait(ServiceAction::start, c.state), c.endsStart) << c.name;
    EXPECT_EQ(endsWait(ServiceAction::stop, c.state), c.endsStop) << c.name;
    EXPECT_EQ(endsWait(ServiceAction::uninstall, c.state), c.endsStop) << c.name;
  }
}

}  // namespace
}  // namespace orbilet
