#include "daemon/rolling_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orbilet {
namespace {

using Files = std::map<std::string, std::string>;

// A folder in memory that the test can spoil: names in `held` cannot be
// renamed or deleted, as when a viewer has the file open without delete
// sharing or the file is read-only; with `free` set, the disk holds only that
// many more bytes, and an append that does not fit writes what fits and
// fails; with `cutFails`, cutting a file back fails.
struct Disk {
  Files files;
  std::set<std::string> held;
  std::optional<std::size_t> free;
  bool cutFails = false;
};

class MemoryFiles final : public LogFiles {
 public:
  explicit MemoryFiles(std::shared_ptr<Disk> disk) : disk_(std::move(disk)) {}

  Expected<std::uint64_t> open(const std::string& name) override {
    current_ = name;
    return static_cast<std::uint64_t>(disk_->files[name].size());
  }
  Status append(std::string_view bytes) override {
    if (current_.empty()) return Error("not open");
    std::string& file = disk_->files[current_];
    if (disk_->free && *disk_->free < bytes.size()) {
      file.append(bytes.substr(0, *disk_->free));
      disk_->free = 0;
      return Error("write: No space left on device");
    }
    file.append(bytes);
    if (disk_->free) *disk_->free -= bytes.size();
    return Status::success();
  }
  Status truncate(std::uint64_t size) override {
    if (current_.empty()) return Error("not open");
    if (disk_->cutFails) return Error("ftruncate: Input/output error");
    std::string& file = disk_->files[current_];
    if (size < file.size()) {
      if (disk_->free) *disk_->free += file.size() - size;
      file.resize(size);
    }
    return Status::success();
  }
  void close() override { current_.clear(); }
  Status rename(const std::string& from, const std::string& to) override {
    if (disk_->held.count(from) || disk_->held.count(to)) return Error("MoveFileEx " + from + ": Access is denied.");
    auto found = disk_->files.find(from);
    if (found == disk_->files.end()) return Error("no " + from);
    disk_->files[to] = std::move(found->second);
    disk_->files.erase(from);
    return Status::success();
  }
  Status remove(const std::string& name) override {
    if (disk_->held.count(name)) return Error("DeleteFile " + name + ": Access is denied.");
    disk_->files.erase(name);
    return Status::success();
  }
  bool exists(const std::string& name) override { return disk_->files.count(name) != 0; }

 private:
  std::shared_ptr<Disk> disk_;
  std::string current_;
};

// The log's own lines carry the header "T ".
struct Rig {
  Rig(std::uint64_t size, int count)
      : disk(std::make_shared<Disk>()),
        log(std::make_unique<RollingLog>(std::make_unique<MemoryFiles>(disk), size, count,
                                         [] { return std::string("T "); })),
        files(&disk->files),
        held(&disk->held) {
    EXPECT_TRUE(log->open().ok());
  }
  std::shared_ptr<Disk> disk;
  std::unique_ptr<RollingLog> log;
  Files* files;
  std::set<std::string>* held;
};

// A line of `size` bytes: `c` repeated, then the line end.
std::string line(char c, std::size_t size = 20) { return std::string(size - 1, c) + "\n"; }

// The working directory moved to a fresh folder for the test's life.
class TempFolder {
 public:
  TempFolder()
      : before_(std::filesystem::current_path()),
        dir_(std::filesystem::temp_directory_path() /
             ("orbilet-rolling-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))) {
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  ~TempFolder() {
    std::filesystem::current_path(before_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::filesystem::path before_, dir_;
};

std::string readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(RollingLog, RollsWhenALineWouldPassTheSize) {
  Rig rig(20, 3);
  rig.log->write("line one\n");    // 9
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

// A viewer holds orbilet.log without delete sharing: the log says so once,
// lines go on into it, each later line tries the roll again, and once the
// viewer lets go the roll happens. No line is lost below twice the size, and
// the failed tries delete no older file.
TEST(RollingLog, AFailedRenameKeepsAppendingAndTriesAgain) {
  Rig rig(200, 3);
  std::string first, kept;
  for (char c = 'a'; c <= 'j'; ++c) first += line(c);
  rig.log->write(first);
  rig.log->write(line('k'));  // orbilet.1.log: a to j
  rig.held->insert("orbilet.log");
  kept = line('k');
  for (char c = 'l'; c <= 't'; ++c) {  // to 200 bytes: full
    rig.log->write(line(c));
    kept += line(c);
  }
  kept += "T Warning: Could not roll orbilet.log: MoveFileEx orbilet.log: Access is denied.\n";
  for (char c = 'u'; c <= 'y'; ++c) {
    rig.log->write(line(c));
    kept += line(c);
  }
  EXPECT_EQ(*rig.files, (Files{{"orbilet.log", kept}, {"orbilet.2.log", first}}));
  rig.held->clear();
  rig.log->write(line('A'));
  EXPECT_EQ(*rig.files, (Files{{"orbilet.log", line('A')}, {"orbilet.1.log", kept}, {"orbilet.2.log", first}}));
}

// An old file that cannot be deleted blocks every roll. The failure is said
// once; past twice the size the file starts over, saying how much it dropped
// and why, and never holds more than twice the size. Once the roll goes
// through again, the next failure is said again.
TEST(RollingLog, AFailedRollIsSaidOnceAndTheFileStartsOverPastTwiceTheSize) {
  Rig rig(200, 3);
  (*rig.files)["orbilet.1.log"] = "old 1\n";
  (*rig.files)["orbilet.2.log"] = "old 2\n";
  rig.held->insert("orbilet.2.log");
  const std::string denied = "DeleteFile orbilet.2.log: Access is denied.";
  const std::string couldNot = "T Warning: Could not roll orbilet.log: " + denied + "\n";
  std::string expected;
  for (char c = 'a'; c <= 'o'; ++c) {
    rig.log->write(line(c));
    expected += line(c);
    if (c == 'j') expected += couldNot;  // a to j fill the file; k is the first past it
  }
  EXPECT_EQ((*rig.files)["orbilet.log"], expected);
  // 200 bytes of lines, the warning (83) and five lines more pass 400 at p.
  rig.log->write(line('p'));
  expected = "T Warning: orbilet.log started over: 383 bytes dropped because it could not be rolled: " + denied + "\n" +
             line('p');
  EXPECT_EQ(*rig.files, (Files{{"orbilet.log", expected}, {"orbilet.1.log", "old 1\n"}, {"orbilet.2.log", "old 2\n"}}));
  for (char c = 'q'; c <= 'z'; ++c) {
    rig.log->write(line(c));
    expected += line(c);
    EXPECT_LE((*rig.files)["orbilet.log"].size(), 400u) << c;
  }
  EXPECT_EQ((*rig.files)["orbilet.log"], expected);

  rig.held->clear();
  rig.log->write(line('A'));
  EXPECT_EQ(*rig.files, (Files{{"orbilet.log", line('A')}, {"orbilet.1.log", expected}, {"orbilet.2.log", "old 1\n"}}));
  rig.held->insert("orbilet.2.log");
  for (char c = 'B'; c <= 'K'; ++c) rig.log->write(line(c));
  std::string again;
  for (char c = 'A'; c <= 'J'; ++c) again += line(c);
  EXPECT_EQ((*rig.files)["orbilet.log"], again + couldNot + line('K'));
}

// A full disk takes part of a line: it is cut away again and the line
// dropped, as is every line until the disk takes the warning that counts
// them, which then comes first. Should the cut fail too, the part left
// behind is ended before the next line.
TEST(RollingLog, AFullDiskDropsWholeLinesAndCountsThem) {
  Rig rig(1000, 3);
  rig.log->write("one\n");
  rig.disk->free = 5;
  rig.log->write("a long line\n");
  EXPECT_EQ(*rig.files, (Files{{"orbilet.log", "one\n"}}));
  rig.log->write("xy\n");  // would fit, but the warning goes first and does not
  EXPECT_EQ(*rig.files, (Files{{"orbilet.log", "one\n"}}));
  rig.disk->free.reset();
  rig.log->write("z\n");
  std::string expected = "one\nT Warning: 2 log lines lost: write: No space left on device\nz\n";
  EXPECT_EQ(*rig.files, (Files{{"orbilet.log", expected}}));
  rig.log->write("w\n");
  expected += "w\n";
  EXPECT_EQ(*rig.files, (Files{{"orbilet.log", expected}}));

  rig.disk->free = 3;
  rig.disk->cutFails = true;
  rig.log->write("abcdef\n");
  rig.disk->free.reset();
  rig.disk->cutFails = false;
  rig.log->write("next\n");
  expected += "abc\nT Warning: 1 log lines lost: write: No space left on device\nnext\n";
  EXPECT_EQ(*rig.files, (Files{{"orbilet.log", expected}}));
}

// Real files: an old file the roll cannot replace (read-only on Windows; a
// directory natively, since a file's own mode does not stop a rename there)
// keeps orbilet.log within twice the size on disk, and the file that starts
// over holds the warning and then whole lines only.
TEST(RollingLog, ABlockedRollKeepsTheLimitOnDisk) {
  namespace fs = std::filesystem;
  TempFolder folder;
  { std::ofstream("orbilet.1.log", std::ios::binary) << "old 1\n"; }
#ifdef _WIN32
  { std::ofstream("orbilet.2.log", std::ios::binary) << "old 2\n"; }
  const fs::perms writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  fs::permissions("orbilet.2.log", writable, fs::perm_options::remove);
#else
  fs::create_directory("orbilet.2.log");
#endif
  std::vector<std::string> lines;
  std::uintmax_t lastSize = 0, dropped = 0;
  {
    RollingLog log(folderLogFiles(), 200, 3, [] { return std::string("T "); });
    ASSERT_TRUE(log.open().ok());
    for (int i = 0; i < 60; ++i) {
      lines.push_back(line(static_cast<char>('a' + i % 26), 20 + i % 7));
      log.write(lines.back());
      const std::uintmax_t size = fs::file_size("orbilet.log");
      EXPECT_LE(size, 400u) << i;
      if (size < lastSize) dropped = lastSize;
      lastSize = size;
    }
  }
#ifdef _WIN32
  fs::permissions("orbilet.2.log", writable, fs::perm_options::add);
#endif
  const std::string text = readFile("orbilet.log");
  const std::string notice = "T Warning: orbilet.log started over: " + std::to_string(dropped) +
                             " bytes dropped because it could not be rolled: ";
  ASSERT_NE(dropped, 0u);
  ASSERT_EQ(text.substr(0, notice.size()), notice) << text;
  std::string reason = text.substr(notice.size(), text.find('\n') - notice.size());
  EXPECT_NE(reason.find("orbilet.2.log: "), std::string::npos) << reason;
  // After the notice the most recent lines, whole and in order.
  std::string tail = text.substr(text.find('\n') + 1), expected;
  for (auto l = lines.rbegin(); l != lines.rend() && expected.size() < tail.size(); ++l) expected.insert(0, *l);
  EXPECT_EQ(tail, expected);
  EXPECT_EQ(readFile("orbilet.1.log"), "old 1\n");
}

// Real files in a folder of their own: lines from many threads, rolled many
// times, are each whole, each once, and each thread's in its order, reading
// the files from the oldest to orbilet.log.
TEST(RollingLog, LinesFromManyThreadsStayWholeAndInOrderAcrossRolls) {
  TempFolder folder;
  constexpr int threads = 8, lines = 400, files = 100;
  {
    RollingLog log(folderLogFiles(), 4096, files);
    ASSERT_TRUE(log.open().ok());
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < lines; ++i) {
          log.write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(40 + i % 17, 'x') +
                    "\n");
        }
      });
    }
    for (std::thread& w : writers) w.join();
  }
  std::string all;
  int count = 0;
  for (int n = files - 1; n >= 0; --n) {
    if (!std::filesystem::exists(RollingLog::fileName(n))) continue;
    ++count;
    const std::string bytes = readFile(RollingLog::fileName(n));
    EXPECT_LE(bytes.size(), 4096u) << RollingLog::fileName(n);
    all += bytes;
  }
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
