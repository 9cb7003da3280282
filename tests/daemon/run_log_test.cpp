#include "daemon/run_log.h"

#include <gtest/gtest.h>

namespace orbilet {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(RunLog, ClockSteps) {
  struct Case {
    nanoseconds step;
    const char* message;
  } cases[] = {
      {3h, "Clock moved forward by 3h00m00s (sleep or clock change)"},
      {-1h, "Clock set back by 1h00m00s: schedules follow the new time"},
      // As measured, to the nearest second.
      {-(48h + 1h + 5s + 501ms), "Clock set back by 49h00m06s: schedules follow the new time"},
      {3h - 2ms, "Clock moved forward by 3h00m00s (sleep or clock change)"},
  };
  for (const Case& c : cases) EXPECT_EQ(clockStepMessage(c.step), c.message) << c.step.count();
}

// The times are local, as the log's headers are: here five hours behind.
TEST(RunLog, WhatAStepPassedOver) {
  const ZonePtr zone = fixedZone(-5h);
  const Instant base = sys_days(2026y / December / 16d) + 1h;  // 20:00 on the 15th, local
  struct Case {
    PassedOver passed;
    std::vector<std::string> messages;
  } cases[] = {
      {{base + 10min, 0, {}, {}}, {"Late run of [10 20 * * *] -> backup.cmd: due 2026/12/15 20:10:00"}},
      {{base + 3h + 40min, 179, base + 41min, base + 3h + 39min},
       {"Late run of [10 20 * * *] -> backup.cmd: due 2026/12/15 23:40:00",
        "Missed 179 runs of [10 20 * * *] -> backup.cmd from 2026/12/15 20:41:00 to 2026/12/15 23:39:00"}},
      {{base + 24h, 1, base, base},
       {"Late run of [10 20 * * *] -> backup.cmd: due 2026/12/16 20:00:00",
        "Missed 1 run of [10 20 * * *] -> backup.cmd from 2026/12/15 20:00:00 to 2026/12/15 20:00:00"}},
  };
  for (const Case& c : cases) EXPECT_EQ(passedOverMessages("10 20 * * *", "backup.cmd", c.passed, *zone), c.messages);
}

}  // namespace
}  // namespace orbilet
