/*
 * Checks the texts for exit codes and launch failures, the arithmetic that turns a time limit into
 * a deadline and then a wait in milliseconds, and the guard that turns an exception into a run
 * result with an error.
 */
#include "launch/run_result.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orbilet {
namespace {

// Codes up to 65535 are written in decimal, larger ones in hexadecimal.
TEST(RunError, ExitStatusTexts) {
  struct Case {
    std::uint32_t code;
    const char* expected;
  } cases[] = {
      {1, "exit status 1"},
      {65535, "exit status 65535"},
      {65536, "exit status 0x10000"},
      {0xC0000005, "exit status 0xc0000005"},
      {0xFFFFFFFF, "exit status 0xffffffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(exitStatusText(c.code), c.expected);
  EXPECT_EQ(startError("C:\\w\\cmd.exe", "invalid argument").text(), "start C:\\w\\cmd.exe: invalid argument");
  // The length of 3 is needed, as a string built from the literal alone would stop at "a".
  EXPECT_TRUE(holdsNulByte({"cmd", "/c", std::string("a\0b", 3)}));
  EXPECT_FALSE(holdsNulByte({"cmd", "/c", "ab"}));
}

TEST(RunError, DeadlinesAndTheirWaits) {
  using std::chrono::nanoseconds;
  const RunClock::time_point now{std::chrono::hours(1)}, never = RunClock::time_point::max();
  EXPECT_EQ(runDeadline(std::nullopt, now), never);
  EXPECT_EQ(runDeadline(std::chrono::seconds(90), now), RunClock::time_point{std::chrono::seconds(3690)});
  EXPECT_EQ(runDeadline(nanoseconds(-5), now), now);
  EXPECT_EQ(runDeadline(nanoseconds::min(), now), now);
  // Adding this to one hour would overflow, so the deadline becomes never.
  EXPECT_EQ(runDeadline(nanoseconds::max(), now), never);
  struct Case {
    nanoseconds left;
    int milliseconds;
  } cases[] = {
      {nanoseconds(-1), 0},
      {nanoseconds(0), 0},
      {nanoseconds(1), 1},
      {std::chrono::milliseconds(2), 2},
      {std::chrono::microseconds(2001), 3},
      {std::chrono::hours(24 * 365), 1 << 30},
  };
  // Parts of a millisecond round up, so 2001 microseconds give 3; a year is capped at 1 << 30 to
  // fit an int.
  for (const Case& c : cases) EXPECT_EQ(millisecondsUntil(now + c.left, now), c.milliseconds) << c.left.count();
}

TEST(RunError, AThrowingRunGivesTheLaunchError) {
  // The return type is spelled out because a lambda that only throws would be deduced as void.
  RunResult run = runGuarded([]() -> RunResult { throw std::length_error("basic_string::_M_create"); });
  EXPECT_EQ(run.error, Error("launch: basic_string::_M_create"));
  EXPECT_TRUE(run.out.empty());
}

}  // namespace
}  // namespace orbilet
