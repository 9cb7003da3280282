#include "daemon/rolling_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orbilet {
namespace {

// Files in memory; renames of the names in `held` fail, as when a viewer has
// the file open without delete sharing.
class MemoryFiles final : public LogFiles {
 public:
  Expected<std::uint64_t> open(const std::string& name) override {
    current_ = name;
    return static_cast<std::uint64_t>((*files_)[name].size());
  }
  Status append(std::string_view bytes) override {
    if (current_.empty()) return Error("not open");
    (*files_)[current_].append(bytes);
    return std::nullopt;
  }
  void close() override { current_.clear(); }
  Status rename(const std::string& from, const std::string& to) override {
    if (held_->count(from) || held_->count(to)) return Error("MoveFileEx " + from + ": Access is denied.");
    auto found = files_->find(from);
    if (found == files_->end()) return Error("no " + from);
    (*files_)[to] = std::move(found->second);
    files_->erase(from);
    return std::nullopt;
  }
  Status remove(const std::string& name) override {
    if (held_->count(name)) return Error("DeleteFile " + name + ": Access is denied.");
    files_->erase(name);
    return std::nullopt;
  }
  bool exists(const std::string& name) override { return files_->count(name) != 0; }

  std::shared_ptr<std::map<std::string, std::string>> files_ = std::make_shared<std::map<std::string, std::string>>();
  std::shared_ptr<std::set<std::string>> held_ = std::make_shared<std::set<std::string>>();

 private:
  std::string current_;
};

struct Rig {
  Rig(std::uint64_t size, int count) {
    auto memory = std::make_unique<MemoryFiles>();
    files = memory->files_;
    held = memory->held_;
    log = std::make_unique<RollingLog>(std::move(memory), size, count);
    EXPECT_FALSE(log->open());
  }
  std::shared_ptr<std::map<std::string, std::string>> files;
  std::shared_ptr<std::set<std::string>> held;
  std::unique_ptr<RollingLog> log;
};

using Files = std::map<std::string, std::string>;

TEST(RollingLog, RollsWhenALineWouldPassTheSize) {
  Rig rig(20, 3);
  rig.log->write("line one\n");   // 9
  rig.log->write("line two..\n");  // 11: exactly 20
  EXPECT_EQ(*rig.files, (Files{{"orbilet.log", "line one\nline two..\n"}}));
  rig.log->write("3\n");
  EXPECT_EQ(*rig.files, (Files{{"orbilet.log", "3\n"}, {"orbilet.1.log", "line one\nline two..\n"}}));
}

TEST(RollingLog, KeepsTheFileCountAndDropsTheOldest) {
  Rig rig(4, 3);
  for (const char* line : {"aaa\n", "bbb\n", "ccc\n", "ddd\n", "eee\n"}) rig.log->write(line);
  EXPECT_EQ(*rig.files, (Files{{"orbilet.log", "eee\n"}, {"orbilet.1.log", "ddd\n"}, {"orbilet.2.log", "ccc\n"}}));
  Rig one(4, 1);
  for (const char* line : {"aaa\n", "bbb\n"}) one.log->write(line);
  EXPECT_EQ(*one.files, (Files{{"orbilet.log", "bbb\n"}}));
}

TEST(RollingLog, ALineLongerThanTheSizeGoesWholeIntoAFreshFile) {
  Rig rig(10, 4);
  rig.log->write("ab\n");
  rig.log->write("a line of twenty-six bytes\n");
  rig.log->write("cd\n");
  EXPECT_EQ(*rig.files, (Files{{"orbilet.log", "cd\n"},
                               {"orbilet.1.log", "a line of twenty-six bytes\n"},
                               {"orbilet.2.log", "ab\n"}}));
  // Into an empty file it goes at once, with no empty file rolled before it.
  Rig empty(10, 4);
  empty.log->write("a line of twenty-six bytes\n");
  EXPECT_EQ(*empty.files, (Files{{"orbilet.log", "a line of twenty-six bytes\n"}}));
}

// A viewer holds orbilet.log without delete sharing: lines go on into it, each
// later line tries the roll again, and once the viewer lets go the roll
// happens. No line is lost, and the failed tries delete no older file.
TEST(RollingLog, AFailedRenameKeepsAppendingAndTriesAgain) {
  Rig rig(4, 3);
  rig.log->write("aaa\n");
  rig.log->write("bbb\n");  // orbilet.1.log: aaa
  rig.held->insert("orbilet.log");
  for (const char* line : {"ccc\n", "ddd\n", "eee\n"}) rig.log->write(line);
  EXPECT_EQ(*rig.files, (Files{{"orbilet.log", "bbb\nccc\nddd\neee\n"}, {"orbilet.2.log", "aaa\n"}}));
  rig.held->clear();
  rig.log->write("fff\n");
  EXPECT_EQ(*rig.files, (Files{{"orbilet.log", "fff\n"},
                               {"orbilet.1.log", "bbb\nccc\nddd\neee\n"},
                               {"orbilet.2.log", "aaa\n"}}));
}

// Real files in a folder of their own: lines from many threads, rolled many
// times, are each whole, each once, and each thread's in its order, reading
// the files from the oldest to orbilet.log.
TEST(RollingLog, LinesFromManyThreadsStayWholeAndInOrderAcrossRolls) {
  namespace fs = std::filesystem;
  const fs::path before = fs::current_path();
  const fs::path dir =
      fs::temp_directory_path() /
      ("orbilet-rolling-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  fs::current_path(dir);
  constexpr int threads = 8, lines = 400, files = 100;
  {
    RollingLog log(folderLogFiles(), 4096, files);
    ASSERT_FALSE(log.open());
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < lines; ++i) {
          log.write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                    std::string(40 + i % 17, 'x') + "\n");
        }
      });
    }
    for (std::thread& w : writers) w.join();
  }
  std::string all;
  int count = 0;
  for (int n = files - 1; n >= 0; --n) {
    std::ifstream in(RollingLog::fileName(n), std::ios::binary);
    if (!in) continue;
    ++count;
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_LE(bytes.str().size(), 4096u) << RollingLog::fileName(n);
    all += bytes.str();
  }
  fs::current_path(before);
  fs::remove_all(dir);
  EXPECT_GT(count, 10);
  std::vector<int> next(threads, 0);
  std::istringstream in(all);
  std::string line;
  int seen = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < threads) << line;
    EXPECT_EQ(i, next[t]) << line;
    EXPECT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(40 + i % 17, 'x'));
    next[t] = i + 1;
    ++seen;
  }
  EXPECT_EQ(seen, threads * lines);
}

}  // namespace
}  // namespace orbilet
