#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/log_output.h"
#include "launch/capture_buffer.h"
#include "launch/process.h"

namespace orbilet {
namespace {

RunResult shell(const std::string& command) { return runInterpreter(command); }

std::string errorText(const Status& error) { return error.ok() ? "(none)" : error.error().text(); }

// The table runs twice: as it always has, and with a control and a time limit
// that nothing reaches, which change nothing.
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
  for (bool limited : {false, true}) {
    for (const Case& c : cases) {
      RunControl control;
      RunResult result = limited
                             ? runInterpreter(c.command, {.timeLimit = std::chrono::minutes(10), .control = &control})
                             : shell(c.command);
      EXPECT_EQ(result.out.text(), c.out) << c.command;
      EXPECT_EQ(errorText(result.error), c.error) << c.command;
      EXPECT_EQ(result.exitCode ? static_cast<long long>(*result.exitCode) : -1, c.exitCode) << c.command;
      EXPECT_FALSE(result.ended.has_value()) << c.command;
      // Ending a run that has returned does nothing.
      EXPECT_EQ(control.waitFinished(std::chrono::nanoseconds(0)), limited);
      control.end("too late");
    }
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

// Variables given with the run replace the daemon's of the same name and
// reach the child byte for byte; the daemon's own are kept.
TEST(ProcessPosix, VariablesOfTheRunReachTheChild) {
  ::setenv("ORBILET_PROBE", "from the daemon", 1);
  RunOptions options;
  options.environment = {{"ORBILET_PROBE", "given"},
                         {"ORBILET_TEXT", "caf\xC3\xA9 \"q\" $HOME"},
                         {"ORBILET_EMPTY", ""}};
  RunResult result = runInterpreter(
      "printf '%s|%s|%s|%s' \"$ORBILET_PROBE\" \"$ORBILET_TEXT\" \"${ORBILET_EMPTY-unset}\" \"${PATH:+path}\"",
      options);
  EXPECT_EQ(result.out.text(), "given|caf\xC3\xA9 \"q\" $HOME||path");
  EXPECT_EQ(shell("printf %s \"$ORBILET_PROBE\"").out.text(), "from the daemon");
  ::unsetenv("ORBILET_PROBE");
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

// The processes of group `group` that have not ended, as ps sees them.
int psLiveInGroup(long group) {
  FILE* ps = ::popen("ps -e -o pgid=,stat=", "r");
  if (!ps) return -1;
  int live = 0;
  char line[256];
  while (std::fgets(line, sizeof line, ps)) {
    std::istringstream fields(line);
    long pgid = 0;
    std::string stat;
    if (fields >> pgid >> stat && pgid == group && stat[0] != 'Z') ++live;
  }
  ::pclose(ps);
  return live;
}

// The first line of a run's output as a number: the shell's $$, which is its
// process group.
long firstNumber(const RunResult& run) { return std::atol(std::string(run.out.text()).c_str()); }

using Clock = std::chrono::steady_clock;

// A child that starts a grandchild that hangs, with a limit of 2 s: all three
// get SIGTERM at the limit and the run returns soon after, with what it had
// printed. A tree that ignores SIGTERM gets SIGKILL after the grace.
TEST(ProcessPosix, ATimeLimitEndsTheWholeTree) {
  struct Case {
    std::string command;
    std::size_t ended;
    std::chrono::seconds atLeast;
  } cases[] = {
      // The interpreter, the two shells under it and sleep.
      {"echo $$; sh -c 'sh -c \"sleep 600\"'", 4, std::chrono::seconds(2)},
      {"echo $$; trap '' TERM; sh -c 'sleep 600; :'", 3, std::chrono::seconds(2) + endingGrace},
      // The one that ignores SIGTERM holds no pipe: the capture ends before it.
      {"echo $$; (trap '' TERM; exec sleep 600) >/dev/null 2>&1 & sleep 600", 3, std::chrono::seconds(2) + endingGrace},
  };
  for (const Case& c : cases) {
    const Clock::time_point begin = Clock::now();
    RunResult run = runInterpreter(c.command, {.timeLimit = std::chrono::seconds(2)});
    const Clock::duration took = Clock::now() - begin;
    EXPECT_GE(took, c.atLeast - std::chrono::milliseconds(100)) << c.command;
    EXPECT_LT(took, std::chrono::seconds(2) + endingGrace + std::chrono::seconds(10)) << c.command;
    ASSERT_TRUE(run.ended.has_value()) << c.command;
    EXPECT_EQ(run.ended->cause, EndCause::timeLimit);
    EXPECT_EQ(run.ended->processesEnded, c.ended) << c.command;
    EXPECT_EQ(errorText(run.error), "ended after its time limit: " + std::to_string(c.ended) + " processes ended");
    EXPECT_FALSE(run.exitCode.has_value()) << c.command;
    const long group = firstNumber(run);
    EXPECT_EQ(run.out.text(), std::to_string(group) + "\n");
    EXPECT_GT(group, 1);
    EXPECT_EQ(psLiveInGroup(group), 0) << c.command;
  }
}

// Ended from another thread once ps sees the whole tree: the count is what ps
// saw, and the run had no limit.
TEST(ProcessPosix, EndFromAnotherThreadEndsTheTree) {
  const std::string pidFile = "/tmp/orbilet-group-" + std::to_string(::getpid());
  std::remove(pidFile.c_str());
  RunControl control;
  RunResult run;
  const Clock::time_point begin = Clock::now();
  std::thread running([&] {
    run = runInterpreter("echo started; echo $$ > " + pidFile + "; sh -c 'sleep 600 & sleep 600; :'",
                         {.control = &control});
  });
  long group = 0;
  int seen = 0;
  while (Clock::now() - begin < std::chrono::seconds(30) && seen < 4) {
    std::ifstream(pidFile) >> group;
    if (group > 0) seen = psLiveInGroup(group);
    if (seen < 4) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(seen, 4);
  control.end("ended to start its next run");
  EXPECT_TRUE(control.waitFinished(std::chrono::seconds(30)));
  running.join();
  std::remove(pidFile.c_str());
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(20));
  ASSERT_TRUE(run.ended.has_value());
  EXPECT_EQ(run.ended->cause, EndCause::fromOutside);
  EXPECT_EQ(run.ended->processesEnded, 4u);
  EXPECT_EQ(errorText(run.error), "ended to start its next run: 4 processes ended");
  EXPECT_EQ(run.out.text(), "started\n");
  EXPECT_EQ(psLiveInGroup(group), 0);
  control.end("again");
  EXPECT_EQ(run.ended->reason, "ended to start its next run");
}

TEST(ProcessPosix, EndedBeforeItStartsARunDoesNotStart) {
  const std::string marker = "/tmp/orbilet-not-started-" + std::to_string(::getpid());
  std::remove(marker.c_str());
  RunControl control;
  control.end("orbilet is stopping");
  RunResult run = runInterpreter("touch " + marker, {.timeLimit = std::chrono::seconds(5), .control = &control});
  ASSERT_TRUE(run.ended.has_value());
  EXPECT_EQ(run.ended->cause, EndCause::fromOutside);
  EXPECT_EQ(run.ended->processesEnded, 0u);
  EXPECT_EQ(errorText(run.error), "orbilet is stopping: 0 processes ended");
  EXPECT_EQ(run.out.text(), "");
  EXPECT_FALSE(std::ifstream(marker).good());
  EXPECT_TRUE(control.waitFinished(std::chrono::nanoseconds(0)));
}

// A process that left the group keeps the pipe open, but the ended run
// returns once its group is gone, with what was printed.
TEST(ProcessPosix, AnEndedRunDoesNotWaitForAHolderOutsideItsGroup) {
  const Clock::time_point begin = Clock::now();
  RunResult run = runInterpreter("setsid sleep 60 & echo $!; sleep 600", {.timeLimit = std::chrono::seconds(1)});
  const long escaped = firstNumber(run);
  if (escaped > 1) ::kill(static_cast<pid_t>(escaped), SIGKILL);
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(1) + endingGrace);
  ASSERT_TRUE(run.ended.has_value());
  EXPECT_EQ(run.ended->processesEnded, 2u);
  EXPECT_EQ(run.out.text(), std::to_string(escaped) + "\n");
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
