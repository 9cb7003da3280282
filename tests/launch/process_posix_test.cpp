#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "daemon/log_output.h"
#include "launch/capture_buffer.h"
#include "launch/process.h"

namespace orbilet {
namespace {

RunResult shell(const std::string& command) { return runInterpreter(command); }

std::string errorText(const Status& error) { return error.ok() ? "(none)" : error.error().text(); }

TEST(ProcessPosix, RunsTheShellAndCapturesBothStreams) {
  struct Case {
    std::string command;
    std::string out;
    std::string error;
    long long exitCode;  // -1: none known
  } cases[] = {
      {"echo hello world", "hello world\n", "(none)", 0},
      {"true", "", "(none)", 0},
      {"printf x; exit 1", "x", "exit status 1", 1},
      {"exit 255", "", "exit status 255", 255},
      {"echo out; echo err >&2; echo out2", "out\nerr\nout2\n", "(none)", 0},
      {"cat; echo read-end", "read-end\n", "(none)", 0},
      {"kill -9 $$", "", "terminated by signal 9 (Killed)", -1},
      {"ls /proc/$$/fd", "0\n1\n2\n", "(none)", 0},
      {"echo \"a & b\" 'c' \\d", "a & b c d\n", "(none)", 0},
      {std::string("echo a\0b", 8), "", "start /bin/sh: invalid argument", -1},
  };
  for (const Case& c : cases) {
    RunResult result = shell(c.command);
    EXPECT_EQ(result.out.text(), c.out) << c.command;
    EXPECT_EQ(errorText(result.error), c.error) << c.command;
    EXPECT_EQ(result.exitCode ? static_cast<long long>(*result.exitCode) : -1, c.exitCode) << c.command;
  }
}

// The daemon ignores SIGPIPE so that a closed log does not end it; its
// commands still get the default, so `yes | head` ends quietly.
TEST(ProcessPosix, CommandsGetTheDefaultSigpipeBack) {
  keepRunningWithoutReader();
  RunResult run = shell("yes | head -n 2");
  EXPECT_EQ(run.out.text(), "y\ny\n");
  EXPECT_TRUE(run.error.ok()) << errorText(run.error);
}

TEST(ProcessPosix, OtherProgramsAndStartFailures) {
  RunResult echo = runCaptured("echo", {"a b", "c"});
  EXPECT_EQ(echo.out.text(), "a b c\n");
  EXPECT_EQ(errorText(echo.error), "(none)");
  RunResult missing = runCaptured("/nonexistent/program", {});
  EXPECT_EQ(missing.out.text(), "");
  EXPECT_EQ(errorText(missing.error), "start /nonexistent/program: No such file or directory");
}

TEST(ProcessPosix, LargeOutputDoesNotBlockTheChild) {
  RunResult result = shell("head -c 52428800 /dev/zero; echo end >&2");
  EXPECT_EQ(errorText(result.error), "(none)");
  ASSERT_EQ(result.out.size(), 52428800u + 4);
  EXPECT_EQ(result.out.text().substr(result.out.size() - 4), "end\n");
}

TEST(ProcessPosix, BackgroundHolderOfThePipeDelaysTheEnd) {
  auto begin = std::chrono::steady_clock::now();
  RunResult result = shell("(sleep 0.5; echo late) & echo early");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(450));
  EXPECT_EQ(result.out.text(), "early\nlate\n");
  EXPECT_EQ(errorText(result.error), "(none)");
}

TEST(ProcessPosix, ConcurrentRunsKeepTheirCapturesApart) {
  constexpr int runs = 6;
  std::vector<RunResult> results(runs);
  std::vector<std::thread> threads;
  for (int i = 0; i < runs; ++i) {
    threads.emplace_back([&results, i] {
      results[i] = shell("for n in 1 2 3 4 5 6 7 8; do echo run" + std::to_string(i) + "; done; sleep 0.1");
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < runs; ++i) {
    std::string expected;
    for (int n = 0; n < 8; ++n) expected += "run" + std::to_string(i) + "\n";
    EXPECT_EQ(results[i].out.text(), expected);
  }
}

// A long run waits for a file that the test makes only once a short run
// beside it has ended: if one run waited for the other, the long one would
// give up waiting (after 30 s) instead of being released.
TEST(ProcessPosix, ShortRunEndsBesideALongOne) {
  const std::string gate = "/tmp/orbilet-gate-" + std::to_string(::getpid());
  std::remove(gate.c_str());
  RunResult longRun;
  std::thread longThread([&] {
    longRun = shell("n=0; while [ ! -e " + gate + " ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done; " + "[ -e " +
                    gate + " ] && echo released || echo gave up");
  });
  RunResult shortRun = shell("echo short");
  std::ofstream(gate) << "go";
  longThread.join();
  std::remove(gate.c_str());
  EXPECT_EQ(shortRun.out.text(), "short\n");
  EXPECT_EQ(longRun.out.text(), "released\n");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The run's memory is capped a little above what the process already maps;
// the output is larger than that, so it cannot all be held.
[[noreturn]] void runWithCappedMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  long mapped = 0;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) mapped = std::stol(line.substr(7)) * 1024;
  // Less room than the 64 MiB a run may keep, so the memory runs out first.
  rlim_t cap = static_cast<rlim_t>(mapped + (40l << 20));
  rlimit limit{cap, cap};
  ::setrlimit(RLIMIT_AS, &limit);
  RunResult result = shell("head -c 314572800 /dev/zero; exit 3");
  std::fprintf(stderr, "[%s] kept %zu\n", errorText(result.error).c_str(), result.out.size());
  std::exit(0);
}

// A run keeps the first 64 MiB of its output, reads the rest to the end and
// says so.
TEST(ProcessPosix, OutputPast64MiBIsCutAndReported) {
  RunResult run = shell("head -c 73400320 /dev/zero; exit 3");
  EXPECT_EQ(run.out.size(), maxKeptOutput);
  EXPECT_EQ(errorText(run.error),
            "exit status 3; output too large, cut at 67108864 bytes: read 73400320 bytes, kept 67108864");
}

TEST(ProcessPosix, OutputTooLargeToHoldIsDrainedAndReported) {
  EXPECT_EXIT(runWithCappedMemory(), ::testing::ExitedWithCode(0),
              "\\[exit status 3; output too large to hold in memory: read 314572800 bytes, kept [0-9]+\\] kept "
              "[0-9]+");
}
#endif

}  // namespace
}  // namespace orbilet
