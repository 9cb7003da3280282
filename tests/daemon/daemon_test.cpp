#include "daemon/daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/log.h"
#include "daemon/process_daemon.h"
#include "tests/daemon/memory_source_testing.h"

namespace orbilet {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// How long a test waits for another thread before it reports a failure
// instead of hanging. Never reached when the daemon behaves.
constexpr auto patience = 10s;

// The log's messages, without headers, while it lives.
class LogLines {
 public:
  LogLines() {
    setLogWriter([this](std::string_view line) {
      std::string text(line.substr(line.find(' ', line.find(' ') + 1) + 1));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      std::lock_guard lock(mu_);
      lines_.push_back(text);
      changed_.notify_all();
    });
  }
  ~LogLines() { setLogWriter({}); }

  // Waits for the next message (after the last one waited for) that equals
  // `text`; gives the messages it passed on the way, that one included.
  std::vector<std::string> waitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    const std::size_t from = seen_;
    const bool found = changed_.wait_for(lock, patience, [&] {
      for (; seen_ < lines_.size(); ++seen_) {
        if (lines_[seen_] == text) return true;
      }
      return false;
    });
    if (!found) {
      ADD_FAILURE() << "no line \"" << text << "\"";
      return {};
    }
    ++seen_;
    return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.begin() + static_cast<std::ptrdiff_t>(seen_)};
  }

  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::size_t seen_ = 0;
};

// The wall clock of one daemon's world, which moves only when the test fires
// a timer or sets it.
class HandClock final : public WallClock {
 public:
  explicit HandClock(Instant start) : now_(start) {}
  Instant now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void advance(nanoseconds by) {
    std::lock_guard lock(mu_);
    now_ += by;
  }

 private:
  mutable std::mutex mu_;
  Instant now_;
};

// A runner's timer, which falls due on time when the test fires it and moves
// the world's clock by what it was asked.
class HandTimer final : public OneShotTimer {
 public:
  explicit HandTimer(std::shared_ptr<HandClock> clock) : clock_(std::move(clock)) {}
  TimerWake wait(nanoseconds duration) override {
    std::unique_lock lock(mu_);
    asked_ = duration;
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return fired_ || stopped_; });
    waiting_ = fired_ = false;
    return TimerWake{stopped_, {}};
  }
  void stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    changed_.notify_all();
  }
  // Waits until the loop waits.
  void awaitWait() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(changed_.wait_for(lock, patience, [&] { return waiting_ || stopped_; }));
  }
  // Fires the loop's wait, once it waits; gives what it was asked.
  nanoseconds fire() {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, patience, [&] { return (waiting_ && !fired_) || stopped_; })) {
      ADD_FAILURE() << "no wait";
    }
    fired_ = true;
    clock_->advance(asked_);
    changed_.notify_all();
    return asked_;
  }

 private:
  const std::shared_ptr<HandClock> clock_;
  mutable std::mutex mu_;
  nanoseconds asked_{0};
  std::condition_variable changed_;
  bool waiting_ = false;
  bool fired_ = false;
  bool stopped_ = false;
};

// The world of one daemon: its task file, the runners it made, the commands
// it ran (held until released), and the notices it is given.
class World {
 public:
  explicit World(Instant start = sys_days(2026y / December / 15d) + 10h + 15min + 30s)
      : clock_(std::make_shared<HandClock>(start)) {}

  DaemonParts parts() {
    DaemonParts parts;
    parts.openTaskFile = [this](bool) -> Expected<std::unique_ptr<ByteSource>> {
      std::lock_guard lock(mu_);
      ++opens_;
      changed_.notify_all();
      // Reading the file takes this long.
      clock_->advance(std::exchange(readTime_, 0ns));
      if (openError_) return *openError_;
      return testing_support::MemorySource::copyOf(file_);
    };
    parts.newRunner = [this] {
      auto timer = std::make_shared<HandTimer>(clock_);
      std::lock_guard lock(mu_);
      timers_.push_back(timer);
      return std::make_unique<ScheduleRunner>(clock_, timer, utcZone());
    };
    parts.zone = [] { return utcZone(); };
    parts.run = [this](const std::string& command, const RunOptions& options) {
      // Ended through its control: the wait ends, as a real run's would.
      bool endedHere = false;
      RunAttachment attached(options.control, [this, &endedHere] {
        std::lock_guard lock(mu_);
        endedHere = true;
        changed_.notify_all();
      });
      // "deaf X" hears no end: it returns once released.
      const bool deaf = command.starts_with("deaf ");
      {
        std::unique_lock lock(mu_);
        ran_.push_back(command);
        limits_.push_back(options.timeLimit);
        if (!options.environment.empty()) hooks_.push_back(seenByHook(command, options));
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ || (endedHere && !deaf); });
      }
      const std::string printed = command.substr(command.find(' ') + 1);
      if (const std::optional<std::string> reason = attached.endReason()) {
        const RunEnding ending{EndCause::fromOutside, *reason, 2};
        return RunResult{printed, runEndingError(ending), std::nullopt, ending};
      }
      // "hang X" prints X and is ended by its time limit with three
      // processes.
      if (command.starts_with("hang ")) {
        const RunEnding ending{EndCause::timeLimit, "", 3};
        return RunResult{printed, runEndingError(ending), std::nullopt, ending};
      }
      // "nostart X" cannot be started.
      if (command.starts_with("nostart ")) return RunResult{{}, Error("start /bin/sh: No such file or directory")};
      // "exit N" ends with that code, anything else prints its second word.
      if (command.starts_with("exit ")) {
        const auto code = static_cast<std::uint32_t>(std::stoul(command.substr(5)));
        return RunResult{{}, Error("exit status " + std::to_string(code)), code};
      }
      return RunResult{printed, Status::success(), 0};
    };
    parts.threads = systemThreads();
    parts.reopenInterval = 10ms;
    return parts;
  }

  void setFile(std::string text, std::optional<Error> openError = std::nullopt, nanoseconds readTime = 0ns) {
    std::lock_guard lock(mu_);
    file_ = std::move(text);
    openError_ = std::move(openError);
    readTime_ = readTime;
  }
  // Fires the timer of the runner made last; gives what it was asked.
  nanoseconds fireLatest() {
    std::shared_ptr<HandTimer> timer;
    {
      std::lock_guard lock(mu_);
      timer = timers_.back();
    }
    return timer->fire();
  }
  // Waits until the runner made last waits.
  void awaitLatestWaiting() {
    std::shared_ptr<HandTimer> timer;
    {
      std::lock_guard lock(mu_);
      timer = timers_.back();
    }
    timer->awaitWait();
  }
  int runners() {
    std::lock_guard lock(mu_);
    return static_cast<int>(timers_.size());
  }
  // Waits until at least `count` opens were asked.
  void awaitOpens(int count) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(changed_.wait_for(lock, patience, [&] { return opens_ >= count; })) << opens_ << " opens";
  }
  int opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }
  void awaitRuns(std::size_t count) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(changed_.wait_for(lock, patience, [&] { return ran_.size() >= count; })) << ran_.size() << " runs";
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  std::size_t ran() {
    std::lock_guard lock(mu_);
    return ran_.size();
  }
  // The time limit each run was given, in the order of the runs.
  std::vector<std::optional<nanoseconds>> limits() {
    std::lock_guard lock(mu_);
    return limits_;
  }

  // What a hook was given: its command, each variable as "NAME=value" in
  // their order (ORBILET_OUTPUT as "ORBILET_OUTPUT=<what the file held>",
  // "(none)" without one, "(missing)" for a file not there), and its limit.
  struct HookRun {
    std::string command;
    std::vector<std::string> variables;
    std::optional<nanoseconds> limit;
    std::string outputPath;
  };
  std::vector<HookRun> hooks() {
    std::lock_guard lock(mu_);
    return hooks_;
  }
  // What a hook run with `options` finds.
  static HookRun seenByHook(const std::string& command, const RunOptions& options);

  // The notices, as the notifier would hand them over.
  std::function<NotifierEvent()> take() {
    return [this] {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !events_.empty(); });
      NotifierEvent event = events_.front();
      events_.pop_front();
      return event;
    };
  }
  std::shared_ptr<HandClock> clock() const { return clock_; }
  void saved() { give(NotifierEvent::Kind::notice, ChangeKind::modified); }
  void close() { give(NotifierEvent::Kind::closed, ChangeKind::modified); }

 private:
  void give(NotifierEvent::Kind kind, ChangeKind change) {
    NotifierEvent event;
    event.kind = kind;
    event.notice.name = std::string(taskFileName);
    event.notice.kinds = static_cast<unsigned>(change);
    std::lock_guard lock(mu_);
    events_.push_back(event);
    changed_.notify_all();
  }

  const std::shared_ptr<HandClock> clock_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string file_;
  std::optional<Error> openError_;
  nanoseconds readTime_{0};
  int opens_ = 0;
  std::vector<std::shared_ptr<HandTimer>> timers_;
  std::vector<std::string> ran_;
  std::vector<std::optional<nanoseconds>> limits_;
  std::vector<HookRun> hooks_;
  bool released_ = false;
  std::deque<NotifierEvent> events_;
};

World::HookRun World::seenByHook(const std::string& command, const RunOptions& options) {
  World::HookRun run{command, {}, options.timeLimit, {}};
  for (const auto& [name, value] : options.environment) {
    if (name != "ORBILET_OUTPUT") {
      run.variables.push_back(name + "=" + value);
      continue;
    }
    run.outputPath = value;
    std::string held = "(none)";
    if (!value.empty()) {
      std::ifstream in(std::filesystem::path(std::u8string(value.begin(), value.end())), std::ios::binary);
      held = in ? std::string(std::istreambuf_iterator<char>(in), {}) : "(missing)";
    }
    run.variables.push_back(name + "=" + held);
  }
  return run;
}

// A daemon of the world, started on its notices, once its first load has
// loaded `tasks` tasks: how most tests begin. The world is closed before the
// daemon goes, so that its reload loop ends however the test ends.
class Started {
 public:
  Started(World& world, LogLines& log, int tasks) : Started(world, log, tasks, world.parts()) {}
  Started(World& world, LogLines& log, int tasks, DaemonParts parts)
      : world_(world), daemon_(std::make_unique<Daemon>(std::move(parts))) {
    EXPECT_TRUE(daemon_->start(world.take()).ok());
    log.waitFor("Successfully loaded " + std::to_string(tasks) + " tasks.");
  }
  ~Started() { world_.close(); }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

 private:
  World& world_;
  // On the heap: the thread sanitizer does not see a lock on the stack go
  // (std::mutex has nothing to destroy), and would take the daemon's locks
  // for those of whatever a later test puts at the same address.
  std::unique_ptr<Daemon> daemon_;
};

// Metrics kept for `parts` on `clock`, their times in UTC; gives them to
// read.
const TaskMetrics& keepMetrics(DaemonParts& parts, std::shared_ptr<WallClock> clock = systemClock()) {
  parts.metrics = std::make_shared<TaskMetrics>(std::move(clock), fixedZoneSource(utcZone()), nullptr);
  return *parts.metrics;
}

// The first load, a save whose open fails (a program holds the file): the
// tasks in force go on running, the warning is said once however often the
// open is tried again, and the file is loaded once it opens. A file that is
// simply gone is not tried again.
TEST(Daemon, AFailedOpenKeepsTheTasksAndIsTriedAgainUntilItLoads) {
  LogLines log;
  World world;
  world.release();
  world.setFile("* * * * * echo old\n");
  {
    Daemon daemon(world.parts());
    ASSERT_TRUE(daemon.start(world.take()).ok());
    EXPECT_EQ(log.waitFor("Successfully loaded 1 tasks."),
              (std::vector<std::string>{"Scheduled: [* * * * *] -> echo old", "Successfully loaded 1 tasks."}));

    world.setFile("* * * * * echo new\n", Error("open orbilet.ini: Sharing violation."));
    world.saved();
    log.waitFor("Warning: Could not open orbilet.ini: open orbilet.ini: Sharing violation.");
    const int opened = world.opens();
    world.awaitOpens(opened + 3);
    EXPECT_EQ(world.runners(), 1);
    world.fireLatest();
    log.waitFor("Output for echo old: old");

    world.setFile("* * * * * echo new\n");
    EXPECT_EQ(log.waitFor("Successfully loaded 1 tasks."),
              (std::vector<std::string>{"orbilet.ini changed! Reloading tasks...", "Scheduled: [* * * * *] -> echo new",
                                        "Successfully loaded 1 tasks."}));
    world.fireLatest();
    log.waitFor("Output for echo new: new");

    world.setFile("", Error("open orbilet.ini: No such file or directory", ErrorKind::absent));
    world.saved();
    log.waitFor("Warning: Could not open orbilet.ini: open orbilet.ini: No such file or directory");
    const int gone = world.opens();
    world.fireLatest();
    log.waitFor("Output for echo new: new");
    // Ten intervals of trying again, were the open tried again.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(world.opens(), gone);
    world.close();
  }
  const std::vector<std::string> lines = log.all();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("Warning: Could not open"); }),
            2);
}

// Stopping with a run in progress: the run is counted until it ends, no
// reload builds a schedule any more, and the run's lines still come.
TEST(Daemon, StopCountsTheRunsInProgressAndWaitsForThem) {
  LogLines log;
  World world;
  world.setFile("* * * * * echo slow\n");
  Daemon daemon(world.parts());
  ASSERT_TRUE(daemon.start(world.take()).ok());
  log.waitFor("Successfully loaded 1 tasks.");
  world.fireLatest();
  world.awaitRuns(1);
  EXPECT_EQ(daemon.stopRuns(), 1);
  EXPECT_FALSE(daemon.awaitRuns(0ms));
  world.saved();
  world.close();
  world.release();
  EXPECT_TRUE(daemon.awaitRuns(patience));
  log.waitFor("Output for echo slow: slow");
  EXPECT_EQ(world.runners(), 1);
}

// A save at 10:15:58 whose reading lasts until 10:16:01: the 10:16 run is
// not lost, it runs once the file is read, and once.
TEST(Daemon, ASaveJustBeforeABoundaryLosesNoRun) {
  LogLines log;
  World world(sys_days(2026y / December / 15d) + 10h + 15min + 58s);
  world.release();
  world.setFile("* * * * * echo a\n");
  Started daemon(world, log, 1);
  world.awaitLatestWaiting();
  world.setFile("* * * * * echo a\n", std::nullopt, 3s);
  world.saved();
  log.waitFor("orbilet.ini changed! Reloading tasks...");
  log.waitFor("Successfully loaded 1 tasks.");
  EXPECT_EQ(world.fireLatest(), 0s);
  log.waitFor("Output for echo a: a");
  EXPECT_EQ(world.fireLatest(), 59s);
  log.waitFor("Output for echo a: a");
  EXPECT_EQ(world.ran(), 2u);
}

// The folder is watched before the first load, so that a save between the
// two is not lost; a watch that fails is told, after the load.
TEST(Daemon, TheFolderIsWatchedBeforeTheFirstLoad) {
  for (const bool fails : {false, true}) {
    LogLines log;
    World world;
    world.setFile("* * * * * echo a\n");
    Daemon daemon(world.parts());
    int opensWhenWatched = -1;
    const Status started = daemon.start(world.take(), [&]() -> Status {
      opensWhenWatched = world.opens();
      if (fails) return Error("ReadDirectoryChangesW: Access is denied.");
      return Status::success();
    });
    EXPECT_EQ(opensWhenWatched, 0);
    EXPECT_EQ(started.ok(), !fails);
    EXPECT_EQ(world.opens(), 1);
    log.waitFor("Successfully loaded 1 tasks.");
    world.close();
  }
}

// Threads started while a gate is shut wait at it before they begin.
class Gate {
 public:
  ThreadStarter threads() {
    return [this](std::function<void()> work) -> Expected<std::thread> {
      std::lock_guard lock(mu_);
      if (open_) return std::thread(std::move(work));
      ++waiting_;
      changed_.notify_all();
      return std::thread([this, work = std::move(work)] {
        {
          std::unique_lock lock(mu_);
          changed_.wait(lock, [&] { return open_; });
        }
        work();
      });
    };
  }
  void set(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    changed_.notify_all();
  }
  // Waits until a thread was started while the gate was shut.
  void awaitWaiting() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(changed_.wait_for(lock, patience, [&] { return waiting_ > 0; }));
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
};

// A run launched but not yet begun when stop comes is counted, and does not
// begin; it may outlive the daemon, which waits for it a while.
TEST(Daemon, ARunLaunchedBeforeStopIsCountedAndNeverBegins) {
  LogLines log;
  World world;
  world.release();
  world.setFile("* * * * * echo late\n");
  Gate gate;
  std::thread opener;
  {
    DaemonParts parts = world.parts();
    parts.threads = gate.threads();
    Daemon daemon(std::move(parts));
    ASSERT_TRUE(daemon.start(world.take()).ok());
    log.waitFor("Successfully loaded 1 tasks.");
    gate.set(false);
    world.fireLatest();
    gate.awaitWaiting();
    EXPECT_EQ(daemon.stopRuns(), 1);
    EXPECT_FALSE(daemon.awaitRuns(0ms));
    world.close();
    opener = std::thread([&gate] {
      std::this_thread::sleep_for(50ms);
      gate.set(true);
    });
  }
  opener.join();
  log.waitFor("Error running echo late: not run: orbilet is stopping");
  EXPECT_EQ(world.ran(), 0u);
}

// Waits until the metrics' text holds `line`; fails after the patience.
bool awaitMetrics(const TaskMetrics& metrics, const std::string& line) {
  const auto deadline = steady_clock::now() + patience;
  while (metrics.text().find("\n" + line + "\n") == std::string::npos) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The metrics follow the loads and the runs: a run's end is counted once its
// lines are in the log, a reload keeps the counts of the lines it keeps, and
// a failed open keeps the tasks.
TEST(Daemon, MetricsFollowLoadsAndRuns) {
  LogLines log;
  World world;
  world.setFile("* * * * * echo ok\n* * * * * exit 3\nnot a task\n");
  DaemonParts parts = world.parts();
  const TaskMetrics& metrics = keepMetrics(parts);
  Started daemon(world, log, 2, std::move(parts));
  EXPECT_TRUE(awaitMetrics(metrics, "orbilet_tasks_loaded 2"));
  EXPECT_TRUE(awaitMetrics(metrics, "orbilet_task_lines_refused 1"));
  const std::string ok = R"({schedule="* * * * *",command="echo ok"})";
  const std::string failing = R"({schedule="* * * * *",command="exit 3"})";
  EXPECT_TRUE(awaitMetrics(metrics, "orbilet_task_runs_total" + ok + " 0"));

  world.fireLatest();
  world.awaitRuns(2);
  EXPECT_TRUE(awaitMetrics(metrics, "orbilet_task_runs_in_progress" + failing + " 1"));
  world.release();
  EXPECT_TRUE(awaitMetrics(metrics, "orbilet_task_runs_in_progress" + failing + " 0"));
  EXPECT_TRUE(awaitMetrics(metrics, "orbilet_task_runs_in_progress" + ok + " 0"));
  EXPECT_TRUE(awaitMetrics(metrics, "orbilet_task_failures_total" + failing + " 1"));
  EXPECT_TRUE(awaitMetrics(metrics, "orbilet_task_last_exit_code" + failing + " 3"));
  EXPECT_TRUE(awaitMetrics(metrics, "orbilet_task_failures_total" + ok + " 0"));
  EXPECT_EQ(metrics.text().find("orbilet_task_last_success_timestamp_seconds" + failing), std::string::npos);

  world.setFile("# the failing one is gone\n* * * * * echo ok\n");
  world.saved();
  EXPECT_TRUE(awaitMetrics(metrics, "orbilet_tasks_loaded 1"));
  EXPECT_TRUE(awaitMetrics(metrics, "orbilet_task_runs_total" + ok + " 1"));
  EXPECT_EQ(metrics.text().find(failing), std::string::npos);

  world.setFile("", Error("open orbilet.ini: Sharing violation."));
  world.saved();
  EXPECT_TRUE(awaitMetrics(metrics, "orbilet_last_load_opened 0"));
  EXPECT_TRUE(awaitMetrics(metrics, "orbilet_tasks_loaded 1"));
  world.setFile("* * * * * echo ok\n");
  EXPECT_TRUE(awaitMetrics(metrics, "orbilet_last_load_opened 1"));
}

// Every activation that comes due is in the metrics, whatever becomes of it:
// run, skipped for another machine of the fleet, not run for want of an
// answer, missed. The runs' activations are told by their own instant; a
// miss, which is not told it, by the clock at the miss.
TEST(Daemon, MetricsTellEveryActivationThatCameDue) {
  LogLines log;
  World world;
  world.setFile("* * * * * echo won\n* * * * * echo lost\n* * * * * echo unanswered\n");
  DaemonParts parts = world.parts();
  const TaskMetrics& metrics = keepMetrics(parts, world.clock());
  // The runs' threads, refused once the test says so.
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  parts.threads = [refuse](std::function<void()> work) -> Expected<std::thread> {
    if (*refuse) return Error("no threads left");
    return systemThreads()(std::move(work));
  };
  parts.claim = [](const std::string&, const std::string& command, Instant, bool, bool) -> Expected<FleetAnswer> {
    if (command == "echo won") return FleetAnswer{true, "a"};
    if (command == "echo lost") return FleetAnswer{false, "b"};
    return Error("no member answered");
  };
  Started daemon(world, log, 3, std::move(parts));
  world.release();
  const auto dueLine = [](const std::string& command, Instant due) {
    return R"(orbilet_task_last_due_timestamp_seconds{schedule="* * * * *",command=")" + command + "\"} " +
           std::to_string(duration_cast<seconds>(due.time_since_epoch()).count());
  };
  EXPECT_EQ(metrics.text().find("orbilet_task_last_due_timestamp_seconds{"), std::string::npos);

  world.fireLatest();
  const Instant first = sys_days(2026y / December / 15d) + 10h + 16min;
  for (const char* command : {"echo won", "echo lost", "echo unanswered"}) {
    EXPECT_TRUE(awaitMetrics(metrics, dueLine(command, first))) << command;
  }
  EXPECT_TRUE(awaitMetrics(metrics, R"(orbilet_task_runs_total{schedule="* * * * *",command="echo won"} 1)"));
  EXPECT_TRUE(awaitMetrics(metrics, R"(orbilet_task_runs_total{schedule="* * * * *",command="echo lost"} 0)"));
  EXPECT_TRUE(
      awaitMetrics(metrics, R"(orbilet_task_failures_total{schedule="* * * * *",command="echo unanswered"} 1)"));

  // With no thread to run on, the activations that come due are missed.
  world.awaitLatestWaiting();
  *refuse = true;
  world.fireLatest();
  log.waitFor("Error running echo unanswered: the run could not be started: no threads left");
  for (const char* command : {"echo won", "echo lost", "echo unanswered"}) {
    EXPECT_TRUE(awaitMetrics(metrics, dueLine(command, first + 1min))) << command;
  }
}

// The holder's name comes from another machine's claim in etcd: it cannot
// add a line of its own to this log.
TEST(Daemon, AHoldersNameIsSpelledOut) {
  LogLines log;
  World world;
  world.setFile("* * * * * echo hi\n");
  DaemonParts parts = world.parts();
  parts.claim = [](const std::string&, const std::string&, Instant, bool, bool) -> Expected<FleetAnswer> {
    return FleetAnswer{false, "m2\n2026/12/16 10:16:00 Executing: echo fake\x1B[8m\xFF"};
  };
  Started daemon(world, log, 1, std::move(parts));
  world.fireLatest();
  log.waitFor("Skipped echo hi: run by m2\\n2026/12/16 10:16:00 Executing: echo fake\\x1B[8m\\xFF");
  EXPECT_EQ(world.ran(), 0u);
}

// Each task's next activation is told to the fleet ahead of it, as the
// schedule's loop finds it, and again after each activation.
TEST(Daemon, TheFleetIsToldEachNextActivationAhead) {
  LogLines log;
  World world;  // 2026/12/15 10:15:30, UTC
  world.setFile("* * * * * echo every\n0 9 * * * echo nine\n");
  DaemonParts parts = world.parts();
  struct Told {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<Instant> instants;
    std::set<std::string> tasks;
  };
  auto told = std::make_shared<Told>();
  parts.claimAhead = [told](const std::string& scheduleText, const std::string& command, Instant next) {
    std::lock_guard lock(told->mutex);
    told->instants.insert(next);
    told->tasks.insert(scheduleText + "|" + command);
    told->changed.notify_all();
  };
  parts.claim = [](const std::string&, const std::string&, Instant, bool, bool) -> Expected<FleetAnswer> {
    return FleetAnswer{true, "m1"};
  };
  const Instant first = sys_days(2026y / December / 15d) + 10h + 16min;
  const Instant nine = sys_days(2026y / December / 16d) + 9h;
  auto toldAll = [&](std::set<Instant> expected) {
    std::unique_lock lock(told->mutex);
    return told->changed.wait_for(lock, 10s, [&] { return told->instants == expected; });
  };
  Started daemon(world, log, 2, std::move(parts));
  EXPECT_TRUE(toldAll({first, nine}));
  world.release();
  world.fireLatest();
  EXPECT_TRUE(toldAll({first, first + 1min, nine}));
  std::lock_guard lock(told->mutex);
  EXPECT_EQ(told->tasks, (std::set<std::string>{"* * * * *|echo every", "0 9 * * *|echo nine"}));
}

// The fleet's gate before each run, for every kind of answer: whether the
// run goes ahead, what the log says, and whether the metrics count the
// activation as missed, or as run by another machine. Times in the log are in the daemon's zone.
TEST(Daemon, TheFleetsAnswerDecidesTheRun) {
  struct Case {
    const char* name;
    Expected<FleetAnswer> answer;
    bool runWhenUnreachable;
    bool runs;
    std::vector<std::string> lines;
    int missed;
    // Asked for the task alone (its overlap rule is skip).
    bool alone = false;
    // A late run (made up after a downtime or a sleep).
    bool late = false;
  };
  const Error unanswered("no member answered");
  const Instant due = sys_days(2026y / December / 15d) + 10h + 16min;
  const std::vector<Case> cases = {
      {"won", FleetAnswer{true, "m1"}, false, true, {}, 0},
      {"lost", FleetAnswer{false, "m2"}, false, false, {"Skipped echo hi: run by m2"}, 0},
      {"no answer",
       unanswered,
       false,
       false,
       {"Error running echo hi: not run: the cluster did not answer: no member answered"},
       1},
      {"no answer, run anyway",
       unanswered,
       true,
       true,
       {"Warning: running echo hi although the cluster did not answer: no member answered"},
       0},
      {"late, won", FleetAnswer{true, "m1"}, false, true, {}, 0, false, true},
      {"late, the activation run by another machine",
       FleetAnswer{false, "m2"},
       false,
       false,
       {"Skipped late run of echo hi: run by m2 at 2026/12/15 11:16:00"},
       0,
       false,
       true},
      {"late, a later activation run by another machine",
       FleetAnswer{false, "m2\nfake", due + 2min},
       false,
       false,
       {"Skipped late run of echo hi: run by m2\\nfake at 2026/12/15 11:18:00"},
       0,
       true,
       true},
      {"held up, the activation run by another machine long ago",
       FleetAnswer{false, "m2", due},
       false,
       false,
       {"Skipped late run of echo hi: run by m2 at 2026/12/15 11:16:00"},
       0},
      {"node name shared",
       FleetAnswer{true, "m1", std::nullopt, true},
       false,
       true,
       {"Warning: another machine claims activations as node m1; give each machine its own --node"},
       0},
      {"still going on another machine",
       FleetAnswer{false, "m2", std::nullopt, false, true, due - 1min},
       false,
       false,
       {"Skipped echo hi: its run from 2026/12/15 11:15:00 is still going on m2"},
       0,
       true},
      {"still going on a machine that does not say since when",
       FleetAnswer{false, "m2\nfake", std::nullopt, false, true, std::nullopt},
       false,
       false,
       {"Skipped echo hi: its run is still going on m2\\nfake"},
       0,
       true},
  };
  // The cases counted as skipped for another machine; a run still going
  // elsewhere counts as an overlap skip instead.
  const std::set<std::string> fleetSkips = {"lost", "late, the activation run by another machine",
                                            "late, a later activation run by another machine",
                                            "held up, the activation run by another machine long ago"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    DaemonParts parts;
    parts.zone = [] { return fixedZone(1h, "CET"); };
    parts.metrics = std::make_shared<TaskMetrics>(systemClock(), fixedZoneSource(utcZone()), nullptr);
    parts.runWhenUnreachable = c.runWhenUnreachable;
    std::vector<std::string> asked;
    parts.claim = [&](const std::string& scheduleText, const std::string& command, Instant at, bool alone, bool late) {
      asked.push_back(scheduleText + "|" + command + "|" + (at == due ? "due" : "not due") + (alone ? "|alone" : "") +
                      (late ? "|late" : ""));
      return c.answer;
    };
    parts.metrics->beginLoad();
    const TaskHandle task = parts.metrics->task("* * * * *", "echo hi");
    parts.metrics->accept(task);
    parts.metrics->endLoad(1, 0);

    EXPECT_EQ(Daemon::claimed(parts, "* * * * *", "echo hi", task, due, c.late, c.alone), c.runs);
    EXPECT_EQ(asked, std::vector<std::string>{std::string("* * * * *|echo hi|due") + (c.alone ? "|alone" : "") +
                                              (c.late ? "|late" : "")});
    EXPECT_EQ(log.all(), c.lines);
    EXPECT_NE(parts.metrics->text().find(R"(orbilet_task_failures_total{schedule="* * * * *",command="echo hi"} )" +
                                         std::to_string(c.missed) + "\n"),
              std::string::npos);
    const std::string metricsText = parts.metrics->text();
    EXPECT_NE(metricsText.find(R"(orbilet_task_fleet_skips_total{schedule="* * * * *",command="echo hi"} )" +
                               std::to_string(fleetSkips.count(c.name)) + "\n"),
              std::string::npos);
    EXPECT_NE(metricsText.find(R"(orbilet_task_overlap_skips_total{schedule="* * * * *",command="echo hi"} )" +
                               std::string(std::string_view(c.name).starts_with("still going") ? "1" : "0") + "\n"),
              std::string::npos);
  }
}

// Signing in ahead is on a thread of its own; one that cannot be had is
// said, and the claims sign in themselves.
TEST(Daemon, AFleetJoinedWithoutASignInThreadSaysSo) {
  LogLines log;
  FleetOptions fleet;
  fleet.endpoints = {"http://127.0.0.1:2379"};
  fleet.clusterName = "jobs";
  fleet.node = "n1";
  DaemonParts parts;
  parts.threads = [](std::function<void()>) -> Expected<std::thread> { return Error("no thread left"); };
  ASSERT_TRUE(joinFleet(fleet, parts).ok());
  EXPECT_TRUE(parts.claim);
  log.waitFor("Sharing the schedule with cluster jobs at http://127.0.0.1:2379 as node n1");
  log.waitFor("Warning: Could not sign in to the cluster ahead of the first run: no thread left");
}

// At the first load each task the state knows is told what passed while no
// daemon ran: counted, and with catch-up once the latest made up within its
// bound. A task the state does not know is known from the load on; one whose
// last activation lies after the start (a clock set back) missed nothing.
// Every activation that comes due is kept; a task that left the file leaves
// the state.
TEST(Daemon, WhatPassedWhileNoDaemonRanIsCountedAndMadeUpAsAsked) {
  LogLines log;
  World world;  // 2026/12/15 10:15:30, UTC
  world.release();
  world.setFile("* * * * * echo every\n#orbilet: catch-up=once\n0 9 * * * echo nine\n"
                "#orbilet: catch-up=once catch-up-within=1h\n0 8 * * * echo eight\n0 3 * * * echo later\n"
                "* * * * * echo new\n");
  DaemonParts parts = world.parts();
  const TaskMetrics& metrics = keepMetrics(parts, world.clock());
  parts.now = [clock = world.clock()] { return clock->now(); };
  const Instant day = sys_days(2026y / December / 15d);
  auto state = std::make_shared<StateRecords>();
  state->restore({{{"* * * * *", "echo every"}, day + 10h + 10min, day + 10h + 10min},
                  {{"0 9 * * *", "echo nine"}, day - 24h + 9h, std::nullopt},
                  {{"0 8 * * *", "echo eight"}, day - 24h + 8h, day - 24h + 8h},
                  {{"0 3 * * *", "echo later"}, day + 11h, day + 11h},
                  {{"* * * * *", "echo gone"}, day, day}});
  parts.state = state;
  Started daemon(world, log, 5, std::move(parts));
  log.waitFor("Missed 5 runs of [* * * * *] -> echo every from 2026/12/15 10:11:00 to 2026/12/15 10:15:00 while "
              "orbilet was not running");
  log.waitFor("Late run of [0 9 * * *] -> echo nine: due 2026/12/15 09:00:00");
  log.waitFor("Missed 1 run of [0 8 * * *] -> echo eight from 2026/12/15 08:00:00 to 2026/12/15 08:00:00 while "
              "orbilet was not running");
  log.waitFor("Executing: echo nine");
  EXPECT_TRUE(awaitMetrics(metrics, R"(orbilet_task_missed_runs_total{schedule="* * * * *",command="echo every"} 5)"));
  EXPECT_TRUE(awaitMetrics(metrics, R"(orbilet_task_late_runs_total{schedule="0 9 * * *",command="echo nine"} 1)"));
  EXPECT_TRUE(awaitMetrics(metrics, R"(orbilet_task_missed_runs_total{schedule="0 8 * * *",command="echo eight"} 1)"));
  const std::vector<std::string> all = log.all();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& line) { return line.starts_with("Late "); }),
            1);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& line) { return line.starts_with("Missed "); }),
            2);

  // What the state file is given: the tasks in force.
  auto kept = [&](const std::string& scheduleText, const std::string& command) -> std::optional<TaskState> {
    for (const TaskState& task : state->snapshot()) {
      if (task.task == StateKey{scheduleText, command}) return task;
    }
    return std::nullopt;
  };
  const Instant start = day + 10h + 15min + 30s;
  EXPECT_EQ(state->snapshot().size(), 5u);
  EXPECT_EQ(kept("0 9 * * *", "echo nine").value_or(TaskState{}).lastDue, day + 9h);
  EXPECT_EQ(kept("* * * * *", "echo new"), (TaskState{{"* * * * *", "echo new"}, start, std::nullopt}));
  EXPECT_EQ(kept("* * * * *", "echo gone"), std::nullopt);
  world.fireLatest();
  log.waitFor("Executing: echo new");
  world.awaitRuns(3);
  EXPECT_EQ(kept("* * * * *", "echo new").value_or(TaskState{}).lastDue, day + 10h + 16min);
  // A reload carries each line's state on to the line it keeps.
  world.setFile("* * * * * echo new\n");
  world.saved();
  log.waitFor("Successfully loaded 1 tasks.");
  ASSERT_EQ(state->snapshot().size(), 1u);
  EXPECT_EQ(state->snapshot()[0].lastDue, day + 10h + 16min);
}

// A run ended by its time limit: the output it printed, then the line that
// names the limit and what the end took down, and the counts.
TEST(Daemon, ARunEndedByItsTimeLimitSaysSo) {
  LogLines log;
  World world;
  world.release();
  world.setFile("#orbilet: time-limit=2h\n* * * * * hang on\n* * * * * hang free\n");
  DaemonParts parts = world.parts();
  const TaskMetrics& metrics = keepMetrics(parts);
  Started daemon(world, log, 2, std::move(parts));
  world.fireLatest();
  world.awaitRuns(2);
  const std::string limited = R"({schedule="* * * * *",command="hang on"})";
  EXPECT_TRUE(awaitMetrics(metrics, "orbilet_task_time_limit_endings_total" + limited + " 1"));
  EXPECT_TRUE(awaitMetrics(metrics, "orbilet_task_failures_total" + limited + " 1"));
  std::vector<std::string> lines = log.all();
  const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  const auto output = at("Output for hang on: on");
  const auto ended = at("Error running hang on: ended after its time limit of 2h0m0s: 3 processes ended");
  ASSERT_LT(ended, static_cast<std::ptrdiff_t>(lines.size()));
  EXPECT_LT(output, ended);
  std::vector<std::optional<nanoseconds>> limits = world.limits();
  std::sort(limits.begin(), limits.end());
  EXPECT_EQ(limits, (std::vector<std::optional<nanoseconds>>{std::nullopt, 2h}));
}

// Each run's end is kept for the state file beside its task's record: how
// it ended, with its exit code, from its activation to when the daemon
// learnt of its end; a task that has not come due has none.
TEST(Daemon, KeepsHowEachRunEndedForTheStateFile) {
  LogLines log;
  World world;  // 2026/12/15 10:15:30, UTC
  world.release();
  world.setFile("* * * * * echo fine\n* * * * * exit 3\n#orbilet: time-limit=2h\n* * * * * hang on\n"
                "0 3 * * * echo later\n");
  std::mutex mu;
  std::condition_variable changed;
  int changes = 0;
  DaemonParts parts = world.parts();
  parts.now = [clock = world.clock()] { return clock->now(); };
  auto state = std::make_shared<StateRecords>([&] {
    std::lock_guard lock(mu);
    ++changes;
    changed.notify_all();
  });
  parts.state = state;
  Started daemon(world, log, 4, std::move(parts));
  world.fireLatest();
  world.awaitRuns(3);
  const Instant due = sys_days(2026y / December / 15d) + 10h + 16min;
  // The runs' ends are told after their lines are logged: waited for, change
  // by change.
  std::map<std::string, std::optional<LastRun>> runs;
  for (;;) {
    int seen = 0;
    {
      std::lock_guard lock(mu);
      seen = changes;
    }
    runs.clear();
    for (const TaskState& task : state->snapshot()) runs[task.task.command] = task.lastRun;
    if (std::count_if(runs.begin(), runs.end(), [](const auto& run) { return run.second.has_value(); }) == 3) break;
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, patience, [&] { return changes > seen; }));
  }
  EXPECT_EQ(runs, (std::map<std::string, std::optional<LastRun>>{
                      {"echo fine", LastRun{due, due, 0, RunOutcome::ok}},
                      {"exit 3", LastRun{due, due, 3, RunOutcome::failed}},
                      {"hang on", LastRun{due, due, std::nullopt, RunOutcome::ended}},
                      {"echo later", std::nullopt},
                  }));
}

// Each outcome runs its hook, after the run's lines (the start hook before
// the run), with the run in its variables and what the run printed in a file
// that is gone once the hook has ended. A run not made because the fleet did
// not answer runs the failure hook alone.
TEST(Daemon, EachOutcomeRunsItsHookWithTheRunInItsVariables) {
  const auto variables = [](const char* kind, const char* command, const char* exitCode, const char* reason,
                            const char* node, const char* output) {
    return std::vector<std::string>{std::string("ORBILET_HOOK=") + kind,
                                    std::string("ORBILET_COMMAND=") + command,
                                    "ORBILET_SCHEDULE=* * * * *",
                                    "ORBILET_DUE=2026-12-15T10:16:00+00:00",
                                    std::string("ORBILET_EXIT_CODE=") + exitCode,
                                    std::string("ORBILET_REASON=") + reason,
                                    std::string("ORBILET_NODE=") + node,
                                    std::string("ORBILET_OUTPUT=") + output};
  };
  struct Case {
    const char* what;
    std::string lines;
    // The fleet's answer, when machines share the schedule.
    std::optional<Expected<FleetAnswer>> answer;
    std::vector<std::string> hooks;
    std::vector<std::vector<std::string>> variables;
    std::string lastLine;
    // What the sinks beside the log are told of a failed run: command,
    // reason, exit code and the end of its output.
    std::vector<std::string> failed;
  };
  const std::vector<Case> cases = {
      {"a success",
       "* * * * * echo \"caf\xC3\xA9\"",
       std::nullopt,
       {"hook started", "hook succeeded"},
       {variables("start", "echo \"caf\xC3\xA9\"", "", "", "", "(none)"),
        variables("success", "echo \"caf\xC3\xA9\"", "0", "", "", "\"caf\xC3\xA9\"")},
       "Output for the success hook for echo \"caf\xC3\xA9\": succeeded",
       {}},
      {"an exit code",
       "* * * * * exit 3",
       std::nullopt,
       {"hook started", "hook failed"},
       {variables("start", "exit 3", "", "", "", "(none)"),
        variables("failure", "exit 3", "3", "exit status 3", "", "")},
       "Output for the failure hook for exit 3: failed",
       {"exit 3|exit status 3|3|"}},
      {"its time limit",
       "#orbilet: time-limit=2h\n* * * * * hang on",
       std::nullopt,
       {"hook started", "hook failed"},
       {variables("start", "hang on", "", "", "", "(none)"),
        variables("failure", "hang on", "", "ended after its time limit of 2h0m0s: 3 processes ended", "", "on")},
       "Output for the failure hook for hang on: failed",
       {"hang on|ended after its time limit of 2h0m0s: 3 processes ended|none|on"}},
      {"not started",
       "* * * * * nostart x",
       std::nullopt,
       {"hook started", "hook failed"},
       {variables("start", "nostart x", "", "", "", "(none)"),
        variables("failure", "nostart x", "", "start /bin/sh: No such file or directory", "", "")},
       "Output for the failure hook for nostart x: failed",
       {"nostart x|start /bin/sh: No such file or directory|none|"}},
      {"the fleet did not answer",
       "* * * * * echo hi",
       Expected<FleetAnswer>(Error("no member answered")),
       {"hook failed"},
       {variables("failure", "echo hi", "", "not run: the cluster did not answer: no member answered", "m1", "(none)")},
       "Output for the failure hook for echo hi: failed",
       {"echo hi|not run: the cluster did not answer: no member answered|none|"}},
      {"won in a fleet",
       "* * * * * echo hi",
       Expected<FleetAnswer>(FleetAnswer{true, "m1"}),
       {"hook started", "hook succeeded"},
       {variables("start", "echo hi", "", "", "m1", "(none)"), variables("success", "echo hi", "0", "", "m1", "hi")},
       "Output for the success hook for echo hi: succeeded",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogLines log;
    World world;
    world.release();
    world.setFile(c.lines + "\n");
    DaemonParts parts = world.parts();
    parts.hooks = {"hook failed", "hook succeeded", "hook started", 7s};
    auto failed = std::make_shared<std::vector<std::string>>();
    parts.runFailed = [failed](const FailedRun& run) {
      EXPECT_EQ(run.due, "2026/12/15 10:16:00");
      EXPECT_EQ(run.scheduleText, "* * * * *");
      failed->push_back(run.command + "|" + run.reason + "|" + (run.exitCode ? std::to_string(*run.exitCode) : "none") +
                        "|" + run.outputTail);
    };
    if (c.answer) {
      parts.node = "m1";
      parts.claim = [answer = *c.answer](const std::string&, const std::string&, Instant, bool, bool) {
        return answer;
      };
    }
    const TaskMetrics& metrics = keepMetrics(parts);
    // Read once the daemon has gone.
    const std::shared_ptr<TaskMetrics> held = parts.metrics;
    {
      Started daemon(world, log, 1, std::move(parts));
      world.fireLatest();
      log.waitFor(c.lastLine);
      // Then waits for the runs, and with them their hooks.
    }
    const std::vector<World::HookRun> hooks = world.hooks();
    std::vector<std::string> commands;
    std::vector<std::vector<std::string>> seen;
    for (const World::HookRun& hook : hooks) {
      commands.push_back(hook.command);
      seen.push_back(hook.variables);
      EXPECT_EQ(hook.limit, std::optional<nanoseconds>(7s));
      if (!hook.outputPath.empty()) {
        EXPECT_FALSE(std::filesystem::exists(std::u8string(hook.outputPath.begin(), hook.outputPath.end())));
      }
    }
    EXPECT_EQ(commands, c.hooks);
    EXPECT_EQ(seen, c.variables);
    EXPECT_EQ(*failed, c.failed);
    // A hook's lines name it and its task; the run's come first.
    const std::vector<std::string> lines = log.all();
    const auto at = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    const std::string last = c.hooks.back() == "hook failed" ? "failure" : "success";
    const std::string command = c.lines.substr(c.lines.rfind("* ") + 2);
    const auto hookAt = at("Executing the " + last + " hook for " + command);
    ASSERT_LT(hookAt, static_cast<std::ptrdiff_t>(lines.size()));
    if (c.hooks.size() == 2) {
      EXPECT_LT(at("Executing: " + command), at("Executing the start hook for " + command));
      EXPECT_LT(at("Output for the start hook for " + command + ": started"), hookAt);
    }
    for (std::ptrdiff_t i = 0; i < hookAt; ++i) EXPECT_FALSE(lines[i].starts_with("Executing the " + last));
    // Told of the run's end before the hook, which it does not count.
    std::string label;
    for (const char ch : command) label += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    EXPECT_TRUE(awaitMetrics(metrics, R"(orbilet_task_failures_total{schedule="* * * * *",command=")" + label + "\"} " +
                                          (last == "failure" ? "1" : "0")));
  }
}

// A hook that fails, cannot start or reaches its limit is a warning, and no
// hook runs for it; the run's failure is counted once.
TEST(Daemon, AHooksFailureIsAWarning) {
  struct Case {
    std::string hook;
    std::string line;
  } cases[] = {
      {"exit 4", "Warning: the failure hook for exit 3 failed: exit status 4"},
      {"nostart x", "Warning: the failure hook for exit 3 could not start: start /bin/sh: No such file or directory"},
      {"hang on", "Warning: the failure hook for exit 3 ended after its time limit of 5s: 3 processes ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook);
    LogLines log;
    World world;
    world.release();
    world.setFile("* * * * * exit 3\n");
    DaemonParts parts = world.parts();
    parts.hooks = {c.hook, "", "", 5s};
    const TaskMetrics& metrics = keepMetrics(parts);
    const std::shared_ptr<TaskMetrics> held = parts.metrics;
    {
      Started daemon(world, log, 1, std::move(parts));
      world.fireLatest();
      log.waitFor(c.line);
      // Then waits for the run, and with it its hook.
    }
    const std::vector<std::string> lines = log.all();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("Executing the"); }),
              1);
    EXPECT_TRUE(awaitMetrics(metrics, R"(orbilet_task_failures_total{schedule="* * * * *",command="exit 3"} 1)"));
    EXPECT_EQ(world.hooks().size(), 1u);
  }
}

// Skip: an activation while the task's run is going is not run, says which
// run is going, and is counted; a reload that keeps the line still knows the
// run; once it has ended the next activation runs.
TEST(Daemon, SkipRunsNoActivationWhileTheTasksRunIsGoing) {
  LogLines log;
  World world;
  world.setFile("#orbilet: overlap=skip\n* * * * * echo slow\n");
  DaemonParts parts = world.parts();
  const TaskMetrics& metrics = keepMetrics(parts);
  Started daemon(world, log, 1, std::move(parts));
  const std::string task = R"({schedule="* * * * *",command="echo slow"})";
  world.fireLatest();
  world.awaitRuns(1);
  world.fireLatest();
  log.waitFor("Skipped echo slow: its run from 2026/12/15 10:16:00 is still going");
  EXPECT_TRUE(awaitMetrics(metrics, "orbilet_task_overlap_skips_total" + task + " 1"));

  world.saved();
  log.waitFor("Successfully loaded 1 tasks.");
  world.fireLatest();
  log.waitFor("Skipped echo slow: its run from 2026/12/15 10:16:00 is still going");
  EXPECT_TRUE(awaitMetrics(metrics, "orbilet_task_overlap_skips_total" + task + " 2"));
  EXPECT_EQ(world.ran(), 1u);

  world.release();
  log.waitFor("Output for echo slow: slow");
  EXPECT_TRUE(awaitMetrics(metrics, "orbilet_task_runs_in_progress" + task + " 0"));
  world.fireLatest();
  EXPECT_EQ(log.waitFor("Output for echo slow: slow"),
            (std::vector<std::string>{"Executing: echo slow", "Output for echo slow: slow"}));
  EXPECT_TRUE(awaitMetrics(metrics, "orbilet_task_overlap_skips_total" + task + " 2"));
}

// Replace: the run going is ended through its control, its lines come, and
// only then does the next run start.
TEST(Daemon, ReplaceEndsTheRunGoingBeforeTheNextStarts) {
  LogLines log;
  World world;
  world.setFile("#orbilet: overlap=replace\n* * * * * echo slow\n");
  Started daemon(world, log, 1);
  world.fireLatest();
  world.awaitRuns(1);
  log.waitFor("Executing: echo slow");
  world.fireLatest();
  EXPECT_EQ(log.waitFor("Executing: echo slow"),
            (std::vector<std::string>{"Output for echo slow: slow",
                                      "Error running echo slow: ended to start its next run: 2 processes ended",
                                      "Executing: echo slow"}));
  world.awaitRuns(2);
  world.release();
  log.waitFor("Output for echo slow: slow");
}

// Under each overlap rule: a run of the task going, then `reload` (given
// the task file), then the task's next activation, which starts beside the
// run (allow), is skipped (skip) or ends it first (replace); in the end both
// runs' lines come, and only replace ends one.
void checkTheNextActivationAfter(const std::function<void(World&, LogLines&, const std::string&)>& reload) {
  struct Case {
    const char* overlap;
    std::vector<std::string> next;  // from the next activation to its "Executing:" or skip
    std::size_t runs;               // commands run by then
  };
  const std::vector<Case> cases = {
      {"allow", {"Executing: echo slow"}, 2},
      {"skip", {"Skipped echo slow: its run from 2026/12/15 10:16:00 is still going"}, 1},
      {"replace",
       {"Output for echo slow: slow", "Error running echo slow: ended to start its next run: 2 processes ended",
        "Executing: echo slow"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.overlap);
    LogLines log;
    World world;
    const std::string file = "#orbilet: overlap=" + std::string(c.overlap) + "\n* * * * * echo slow\n";
    world.setFile(file);
    Started daemon(world, log, 1);
    world.fireLatest();
    world.awaitRuns(1);
    log.waitFor("Executing: echo slow");
    reload(world, log, file);
    world.fireLatest();
    EXPECT_EQ(log.waitFor(c.next.back()), c.next);
    world.awaitRuns(c.runs);
    EXPECT_EQ(world.ran(), c.runs);
    world.release();
    log.waitFor("Output for echo slow: slow");
    const std::vector<std::string> lines = log.all();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("Error running"); }),
              c.overlap == std::string("replace") ? 1 : 0);
  }
}

// A reload that keeps the line: the line read again is the same task, so the
// run is still known to it.
TEST(Daemon, TheOverlapRulesHoldAcrossAReloadThatKeepsTheLine) {
  checkTheNextActivationAfter([](World& world, LogLines& log, const std::string& file) {
    world.setFile("# read again\n" + file);
    world.saved();
    log.waitFor("Successfully loaded 1 tasks.");
  });
}

// A reload that drops the line of a run going leaves the run to end on its
// own. The line added back with the same schedule and command is the same
// task again, whose run is still going: the rules hold as had the line
// stayed.
TEST(Daemon, ARunWhoseLineIsDroppedGoesOnAndIsKnownWhenTheLineComesBack) {
  checkTheNextActivationAfter([](World& world, LogLines& log, const std::string& file) {
    world.setFile("# nothing for now\n");
    world.saved();
    // Dropped, the run is not ended.
    EXPECT_EQ(log.waitFor("Successfully loaded 0 tasks."),
              (std::vector<std::string>{"orbilet.ini changed! Reloading tasks...", "Successfully loaded 0 tasks."}));
    world.setFile(file);
    world.saved();
    log.waitFor("Successfully loaded 1 tasks.");
  });
}

// A run that replaces one that does not end when told starts after the
// wait all the same, and says which run is still going and how long it
// waited.
TEST(Daemon, AReplacedRunThatDoesNotEndIsSaidAndTheNextStarts) {
  LogLines log;
  World world;
  world.setFile("#orbilet: overlap=replace\n* * * * * deaf slow\n");
  DaemonParts parts = world.parts();
  parts.replacedRunAwaited = 1s;
  Started daemon(world, log, 1, std::move(parts));
  world.fireLatest();
  world.awaitRuns(1);
  log.waitFor("Executing: deaf slow");
  world.fireLatest();
  EXPECT_EQ(log.waitFor("Executing: deaf slow"),
            (std::vector<std::string>{"Warning: starting deaf slow while its run from 2026/12/15 10:16:00 is still "
                                      "going: it did not end within 1s",
                                      "Executing: deaf slow"}));
  world.awaitRuns(2);
  world.release();
  log.waitFor("Output for deaf slow: slow");
  log.waitFor("Output for deaf slow: slow");
}

// In a fleet a task that skips asks for the task alone, after its own
// machine: a run going here skips the next activation without asking the
// fleet, one going on another machine skips it too, and a run won frees the
// task once its lines are logged. Replace cannot hold across machines and is
// refused; a task that allows overlap is claimed as before.
TEST(Daemon, AFleetSkipsWhileATaskRunsAnywhere) {
  LogLines log;
  World world;
  world.setFile("#orbilet: overlap=skip\n* * * * * echo a\n#orbilet: overlap=replace\n* * * * * echo b\n"
                "* * * * * echo c\n");
  DaemonParts parts = world.parts();
  parts.metrics = std::make_shared<TaskMetrics>(world.clock(), fixedZoneSource(utcZone()), nullptr);
  const TaskMetrics& metrics = *parts.metrics;
  std::mutex mu;
  std::vector<std::string> asked;
  int freed = 0;
  parts.claim = [&](const std::string&, const std::string& command, Instant due, bool alone,
                    bool) -> Expected<FleetAnswer> {
    std::lock_guard lock(mu);
    asked.push_back(command + (alone ? " alone" : ""));
    FleetAnswer answer{true, "m1"};
    if (command != "echo a") return answer;
    if (due.time_since_epoch() % 3min != 0min) {
      answer.endRun = [&] {
        std::lock_guard lock(mu);
        ++freed;
        return Status(Error("no member answered"));
      };
      return answer;
    }
    return FleetAnswer{false, "m2", std::nullopt, false, true, due - 1min};
  };
  Daemon daemon(std::move(parts));
  ASSERT_TRUE(daemon.start(world.take()).ok());
  const std::vector<std::string> loaded = log.waitFor("Successfully loaded 2 tasks.");
  EXPECT_NE(std::find(loaded.begin(), loaded.end(),
                      "Error scheduling [echo b]: overlap=replace does not go with --cluster: one machine cannot end "
                      "a run that another started"),
            loaded.end())
      << ::testing::PrintToString(loaded);
  // 10:16: both claimed and held; 10:17: a's run still going here.
  world.fireLatest();
  world.awaitRuns(2);
  world.awaitLatestWaiting();
  world.fireLatest();
  log.waitFor("Skipped echo a: its run from 2026/12/15 10:16:00 is still going");
  world.awaitRuns(3);
  world.release();
  EXPECT_TRUE(daemon.awaitRuns(patience));
  log.waitFor("Output for echo a: a");
  log.waitFor("Warning: the other machines may start echo a only once its hold on the cluster runs out: no member "
              "answered");
  // 10:18: a's run is going on m2 since 10:17.
  world.awaitLatestWaiting();
  world.fireLatest();
  log.waitFor("Skipped echo a: its run from 2026/12/15 10:17:00 is still going on m2");
  world.awaitRuns(4);
  EXPECT_TRUE(awaitMetrics(metrics, R"(orbilet_task_overlap_skips_total{schedule="* * * * *",command="echo a"} 2)"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(freed, 1);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"echo a alone", "echo a alone", "echo c", "echo c", "echo c"}));
  }
  world.close();
}

}  // namespace
}  // namespace orbilet
