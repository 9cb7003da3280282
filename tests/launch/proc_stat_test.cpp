/*
 * Feeds sample stat lines to parseProcStat and checks the state letter and process group it reads,
 * or that it refuses the line.
 */
#include "launch/proc_stat.h"

#include <gtest/gtest.h>

namespace orbilet {
namespace {

TEST(ProcStat, ReadsTheStateAndTheGroupAfterTheName) {
  struct Case {
    const char* line;
    char state;  // '-': refused
    // The second number after the state. The name ends at the last ')', so "7 (a) b) Z 1 9 9 0"
    // gives Z and 9.
    long group;
  } cases[] = {
      {"4242 (sleep) S 4241 4240 4240 0 -1 4194304 93 0 0 0 0 0 0 0 20 0 1 0", 'S', 4240},
      {"7 (a) b) Z 1 9 9 0", 'Z', 9},
      {"8 (tmux: server) R 1 8", 'R', 8},
      {"9 (x) D 1 12\n", 'D', 12},
      {"10 ()) S 2 0 0", 'S', 0},
      {"11 (sleep) S 4241", '-', 0},
      {"11 (sleep) S 4241 ", '-', 0},
      {"11 (sleep) S 4241 x7 0", '-', 0},
      {"11 sleep S 4241 5", '-', 0},
      {"11 (sleep)S 4241 5", '-', 0},
      {"", '-', 0},
  };
  for (const Case& c : cases) {
    std::optional<ProcStat> stat = parseProcStat(c.line);
    if (c.state == '-') {
      EXPECT_FALSE(stat.has_value()) << c.line;
      continue;
    }
    // Leaves the test on failure, since the lines below dereference stat.
    ASSERT_TRUE(stat.has_value()) << c.line;
    EXPECT_EQ(stat->state, c.state) << c.line;
    EXPECT_EQ(stat->processGroup, c.group) << c.line;
  }
}

}  // namespace
}  // namespace orbilet
