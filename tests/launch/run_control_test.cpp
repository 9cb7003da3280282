/*
 * Checks how a run is told to end from outside and how others wait for it to finish. An attachment
 * ties a run to its control for the length of a scope: ending the control calls the attachment's
 * wake function, and leaving the scope marks the run finished.
 */
#include "launch/run_control.h"

#include <gtest/gtest.h>

#include <thread>

namespace orbilet {
namespace {

TEST(RunControl, EndingTexts) {
  struct Case {
    RunEnding ending;
    const char* text;
  } cases[] = {
      {{EndCause::timeLimit, "", 3}, "ended after its time limit: 3 processes ended"},
      {{EndCause::fromOutside, "ended to start its next run", 1}, "ended to start its next run: 1 processes ended"},
      {{EndCause::fromOutside, "", 0}, "ended: 0 processes ended"},
  };
  for (const Case& c : cases) EXPECT_EQ(runEndingError(c.ending).text(), c.text);
}

// The first end during the run wakes it once; an end before it is seen when
// it attaches; none after it does anything.
TEST(RunControl, WakesTheRunOnlyWhileItLasts) {
  RunControl control;
  int wakes = 0;
  {
    RunAttachment run(&control, [&] { ++wakes; });
    EXPECT_FALSE(run.endReason().has_value());
    EXPECT_FALSE(control.waitFinished(std::chrono::milliseconds(1)));
    // The first reason is kept; the second end neither replaces it nor wakes the run again.
    control.end("first");
    control.end("second");
    EXPECT_EQ(run.endReason(), "first");
  }
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(control.waitFinished(std::chrono::nanoseconds(0)));
  control.end("after");
  EXPECT_EQ(wakes, 1);

  RunControl early;
  early.end();
  RunAttachment late(&early, [&] { ++wakes; });
  // An end without a reason gives an empty string, which still differs from nullopt, meaning not
  // ended.
  EXPECT_EQ(late.endReason(), "");
  EXPECT_EQ(wakes, 1);

  RunAttachment none(nullptr, [&] { ++wakes; });
  EXPECT_FALSE(none.endReason().has_value());
}

TEST(RunControl, WaitFinishedReturnsWhenTheRunEnds) {
  RunControl control;
  std::thread run([&] {
    RunAttachment attached(&control, [] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  EXPECT_TRUE(control.waitFinished(std::chrono::seconds(30)));
  // A std::thread destroyed while joinable terminates the program.
  run.join();
}

}  // namespace
}  // namespace orbilet
