/*
 * Takes the text log from its parts to its effects. Message, header and line end are first built
 * from fixed values, so whole strings can be compared; then real log calls are captured from
 * standard error and their 20-byte time header is cut off before comparing. The last tests cover
 * the fatal exit, which needs a child process, and a writer that takes the lines in place of
 * standard error until it is unset.
 */
#include "daemon/log.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace orbilet {
namespace {

TEST(LogFormat, PlaceholdersTakeValuesInOrder) {
  Error err("open orbilet.ini: no such file");
  LogValue a("x"), b(err), c(-42), d(std::string_view("a\nb"));
  EXPECT_EQ(formatMessage("[%s] %v %d %s", {&a, &b, &c, &d}), "[x] open orbilet.ini: no such file -42 a\nb");
  // Only a known placeholder takes a value: the lone % and %q stay as written and use none up, so
  // x is still there for %s.
  EXPECT_EQ(formatMessage("100% %q %s", {&a}), "100% %q x");
  EXPECT_EQ(formatMessage("%s and %s", {&a}), "x and %s");
}

TEST(LogFormat, HeaderPadsWithZeros) {
  EXPECT_EQ(formatHeader({2025, 3, 3, 9, 7, 5}), "2025/03/03 09:07:05 ");
  EXPECT_EQ(formatHeader({2025, 12, 31, 23, 59, 59}), "2025/12/31 23:59:59 ");
  // The year is padded to four digits but not cut to them. With a year of 12345 the header is 21
  // bytes, so the tests that skip 20 rely on a four-digit year.
  EXPECT_EQ(formatHeader({987, 1, 2, 0, 0, 0}), "0987/01/02 00:00:00 ");
  EXPECT_EQ(formatHeader({12345, 1, 2, 0, 0, 0}), "12345/01/02 00:00:00 ");
}

TEST(LogFormat, LineEnds) {
  struct Case {
    std::string_view message;
    // When false, an LF is added only to a message that does not end in one; when true, one is
    // added regardless, so "ends in LF\n" ends in two.
    bool always;
    std::string_view line;
  } cases[] = {
      {"Successfully loaded 3 tasks.\n", false, "2025/03/03 09:07:05 Successfully loaded 3 tasks.\n"},
      {"Skipping invalid line: x", false, "2025/03/03 09:07:05 Skipping invalid line: x\n"},
      {"Output for e: hi\n\n", false, "2025/03/03 09:07:05 Output for e: hi\n\n"},
      {"", false, "2025/03/03 09:07:05 \n"},
      {"ends in LF\n", true, "2025/03/03 09:07:05 ends in LF\n\n"},
      {"a\nb", true, "2025/03/03 09:07:05 a\nb\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildLogLine({2025, 3, 3, 9, 7, 5}, c.message, c.always), c.line) << c.message;
  }
}

// Captures what the log writes to standard error.
std::string captureLog(const std::function<void()>& body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

std::string withoutHeader(const std::string& line) { return line.size() >= 20 ? line.substr(20) : line; }

TEST(Log, OperationsWriteWholeLines) {
  std::string out = captureLog([] {
    logValues("Watcher error:", Error("boom"));
    logFormatted("Successfully loaded %d tasks.\n", 2);
    logFormatted("Scheduled: [%s] -> %s", std::string("* * * * *"), "echo hi");
  });
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A tail without its LF is not collected, so a last line left open shows up as a wrong count
  // below.
  for (std::size_t i; (i = out.find('\n', start)) != std::string::npos; start = i + 1) {
    lines.push_back(out.substr(start, i - start + 1));
  }
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(withoutHeader(lines[0]), "Watcher error: boom\n");
  EXPECT_EQ(withoutHeader(lines[1]), "Successfully loaded 2 tasks.\n");
  EXPECT_EQ(withoutHeader(lines[2]), "Scheduled: [* * * * *] -> echo hi\n");
  EXPECT_EQ(lines[0][4], '/');
}

TEST(Log, LinesFromManyThreadsNeverMix) {
  const int threads = 8, perThread = 200;
  std::string out = captureLog([&] {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([t] {
        // Letter and length both depend on the thread, from 1000 times a to 1259 times h, so a
        // piece of another thread's line changes the message.
        std::string body(1000 + t * 37, static_cast<char>('a' + t));
        for (int i = 0; i < perThread; ++i) logFormatted("%d:%s", t, body);
      });
    }
    for (auto& th : pool) th.join();
  });
  int count = 0;
  std::size_t start = 0;
  for (std::size_t i; (i = out.find('\n', start)) != std::string::npos; start = i + 1, ++count) {
    std::string message = withoutHeader(out.substr(start, i - start));
    int t = message[0] - '0';
    // Stops before t is used as a length: a first byte that is no thread's digit could make 1000 +
    // t * 37 negative.
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    EXPECT_EQ(message, std::to_string(t) + ":" + std::string(1000 + t * 37, static_cast<char>('a' + t)));
  }
  EXPECT_EQ(count, threads * perThread);
}

TEST(LogDeathTest, FatalWritesOneLineAndExitsWithStatusOne) {
  // Runs in a child process, as logFatal ends the one it is in. The second thread never finishes
  // and is never joined, so the exit must not wait for it; were logFatal to return, destroying the
  // thread object would call std::terminate and the status would not be 1.
  EXPECT_EXIT(
      {
        std::thread busy([] {
          for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        });
        logFatal(Error("CreateIoCompletionPort: out of resources"));
      },
      testing::ExitedWithCode(1), " CreateIoCompletionPort: out of resources\n$");
}

}  // namespace
}  // namespace orbilet

namespace orbilet {
namespace {

// With a writer set, whole lines go to it and none to standard error; an
// empty writer gives standard error back.
TEST(LogWriter, TakesWholeLinesInsteadOfStandardError) {
  std::vector<std::string> lines;
  setLogWriter([&lines](std::string_view line) { lines.emplace_back(line); });
  testing::internal::CaptureStderr();
  logFormatted("one %s", "two");
  logValues("three", 4);
  // Unset before the ASSERT below can leave the test, since the writer holds a reference to lines,
  // a local that is gone after it.
  setLogWriter({});
  logValues("back");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(20), "one two\n");
  EXPECT_EQ(lines[1].substr(20), "three 4\n");
  EXPECT_EQ(err.substr(20), "back\n");
}

}  // namespace
}  // namespace orbilet
