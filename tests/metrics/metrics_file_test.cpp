#include "metrics/metrics_file.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/file_replace.h"

namespace orbilet {
namespace {

using namespace std::chrono_literals;

// How long a test waits for the writer before it reports a failure instead
// of hanging. Never reached when the writer behaves.
constexpr auto patience = 10s;

// Records every write; fails the first `failures` of them.
class Writes {
 public:
  MetricsFileParts parts(std::chrono::milliseconds interval) {
    MetricsFileParts parts;
    parts.path = "metrics.prom";
    parts.render = [this] { return "version " + std::to_string(version.load()) + "\n"; };
    parts.replace = [this](const std::string&, std::string_view text) -> Status {
      std::lock_guard hold(mu_);
      texts_.emplace_back(text);
      changed_.notify_all();
      if (failures_ > 0) {
        --failures_;
        return Error("the disk is full");
      }
      return Status::success();
    };
    parts.warn = [this](const std::string& line) {
      std::lock_guard hold(mu_);
      warnings_.push_back(line);
    };
    parts.threads = systemThreads();
    parts.interval = interval;
    return parts;
  }
  void failFirst(int n) { failures_ = n; }
  bool await(std::size_t count) {
    std::unique_lock hold(mu_);
    return changed_.wait_for(hold, patience, [&] { return texts_.size() >= count; });
  }
  std::vector<std::string> texts() {
    std::lock_guard hold(mu_);
    return texts_;
  }
  std::vector<std::string> warnings() {
    std::lock_guard hold(mu_);
    return warnings_;
  }
  std::atomic<int> version{0};

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
  std::vector<std::string> warnings_;
  int failures_ = 0;
};

TEST(MetricsFile, ChangesWithinTheIntervalShareOneWriteAndNothingIsLost) {
  Writes writes;
  {
    MetricsFile file(writes.parts(1h));
    ASSERT_TRUE(file.start().ok());
    file.changed();
    ASSERT_TRUE(writes.await(1));
    // Within the interval: none written yet, all in the next write, which
    // the end brings forward.
    for (int i = 1; i <= 100; ++i) {
      writes.version = i;
      file.changed();
    }
  }
  EXPECT_EQ(writes.texts(), (std::vector<std::string>{"version 0\n", "version 100\n"}));
}

TEST(MetricsFile, NothingIsWrittenWhileNothingChanges) {
  Writes writes;
  {
    MetricsFile file(writes.parts(1ms));
    ASSERT_TRUE(file.start().ok());
  }
  EXPECT_TRUE(writes.texts().empty());
}

TEST(MetricsFile, AFailedWriteIsTriedAgainAndWarnedOnce) {
  Writes writes;
  writes.failFirst(3);
  MetricsFile file(writes.parts(5ms));
  ASSERT_TRUE(file.start().ok());
  file.changed();
  ASSERT_TRUE(writes.await(4));
  EXPECT_EQ(writes.warnings(),
            (std::vector<std::string>{"Warning: Could not write the metrics file metrics.prom: the disk is full"}));
}

// The end writes what is due once, and does not hang on a write that keeps
// failing.
TEST(MetricsFile, TheEndTriesAFailingWriteOnce) {
  Writes writes;
  writes.failFirst(1000);
  {
    MetricsFile file(writes.parts(1h));
    ASSERT_TRUE(file.start().ok());
    file.changed();
    ASSERT_TRUE(writes.await(1));
  }
  EXPECT_EQ(writes.texts().size(), 2u);
}

// A writer that is never destroyed is stopped: what changed since the last
// write is written before stop returns, and nothing after it. The warning
// names the file as it is told to.
TEST(MetricsFile, StopWritesWhatIsDueAtOnce) {
  Writes writes;
  writes.failFirst(1);
  MetricsFileParts parts = writes.parts(1h);
  parts.name = "orbilet.state";
  MetricsFile file(std::move(parts));
  ASSERT_TRUE(file.start().ok());
  file.changed();
  ASSERT_TRUE(writes.await(1));
  writes.version = 1;
  file.changed();
  file.stop();
  EXPECT_EQ(writes.texts(), (std::vector<std::string>{"version 0\n", "version 1\n"}));
  EXPECT_EQ(writes.warnings(), (std::vector<std::string>{"Warning: Could not write orbilet.state: the disk is full"}));
  file.changed();
  file.stop();
  EXPECT_EQ(writes.texts().size(), 2u);
}

TEST(MetricsFile, ThreadThatCannotStartIsAValue) {
  Writes writes;
  MetricsFileParts parts = writes.parts(1ms);
  parts.threads = [](std::function<void()>) -> Expected<std::thread> { return Error("no threads left"); };
  MetricsFile file(std::move(parts));
  const Status started = file.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text(), "no threads left");
  file.changed();
}

}  // namespace
}  // namespace orbilet
