/*
 * Runs the real notifier on Windows: Win32 calls change entries of the fixture's directory, and
 * the events up to a marker directory are compared with exact lists. How often and with what
 * extras the system reports a change can differ, so the tests fold repeats or erase the optional
 * events before comparing. Error texts are checked by their beginning and shape only.
 */
#include <windows.h>

#include <future>

#include "tests/watch/watched_directory.h"

namespace orbilet {
namespace {

using testing_support::describeEvent;
using DirectoryWatch = testing_support::WatchedDirectory;
using testing_support::folded;

TEST_F(DirectoryWatch, ReportsChangesOfEntriesInside) {
  // Registration while another thread already waits to take, as the daemon does it.
  auto first = std::async(std::launch::async, [&] { return describeEvent(notifier_->take()); });
  ASSERT_TRUE(notifier_->registerDirectory(".").ok());
  writeFile("orbilet.ini", "* * * * * echo hi\r\n");
  EXPECT_EQ(first.get(), "Created orbilet.ini");

  writeFile("orbilet.ini", "*/5 * * * * echo hi\r\n");
  writeFile("tasks.tmp", "0 * * * * echo new\r\n");
  // orbilet.ini exists at this point, so the move would fail without the replace flag. Names are
  // relative, which works because the fixture changed the working directory.
  ASSERT_TRUE(::MoveFileExW(L"tasks.tmp", L"orbilet.ini", MOVEFILE_REPLACE_EXISTING));
  ASSERT_TRUE(::MoveFileExW(L"orbilet.ini", L"Orbilet.old", 0));
  ASSERT_TRUE(::DeleteFileW(L"Orbilet.old"));
  std::vector<std::string> events = folded(eventsUntil("end"));
  // Windows tells of the file a rename replaces; Wine leaves that out.
  std::erase(events, "Removed orbilet.ini");
  // std::erase drops every match, so this list cannot show whether the replaced file was reported.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "Modified orbilet.ini",
                        "Created tasks.tmp",
                        "Modified tasks.tmp",
                        "MovedAway tasks.tmp",
                        "Created orbilet.ini",
                        "MovedAway orbilet.ini",
                        "Created Orbilet.old",
                        "Removed Orbilet.old",
                        "Created end",
                    }));
}

TEST_F(DirectoryWatch, LeavesOutSubdirectoriesAndAttributes) {
  writeFile("orbilet.ini", "* * * * * echo hi\r\n");
  ASSERT_TRUE(::CreateDirectoryW(L"sub", nullptr));
  // Registered after the file and the subdirectory exist, so their creation is not reported.
  ASSERT_TRUE(notifier_->registerDirectory(".").ok());
  ASSERT_TRUE(notifier_->registerDirectory(".").ok());  // once is enough; twice changes nothing

  writeFile("sub\\orbilet.ini", "* * * * * echo deep\r\n");
  ASSERT_TRUE(::DeleteFileW(L"sub\\orbilet.ini"));
  ASSERT_TRUE(::SetFileAttributesW(L"orbilet.ini", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
  std::vector<std::string> events = eventsUntil("end");
  // The subdirectory's own last-write time may change; nothing inside it is named.
  std::erase(events, "Modified sub");
  EXPECT_EQ(events, std::vector<std::string>{"Created end"});
}

TEST_F(DirectoryWatch, RegistrationErrors) {
  writeFile("plain.txt", "");
  struct Case {
    const char* path;
    const char* call;
  } cases[] = {
      {"missing", "GetFileAttributes: "},
      {"missing\\deeper", "GetFileAttributes: "},
      {"plain.txt", "GetFileAttributes: "},
  };
  // plain.txt exists, but a path that is no directory is refused under the same call name as a
  // missing one.
  for (const Case& c : cases) {
    Status status = notifier_->registerDirectory(c.path);
    ASSERT_FALSE(status.ok()) << c.path;
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(status.error().text().rfind(c.call, 0), 0u) << status.error().text();
    // Some system text must follow the prefix; its wording is left open, as it depends on the
    // system's language.
    EXPECT_GT(status.error().text().size(), std::string(c.call).size()) << c.path;
    // Windows message texts commonly end in a line break, which must not reach the error text.
    EXPECT_NE(status.error().text().back(), '\n') << c.path;
  }
}

}  // namespace
}  // namespace orbilet
