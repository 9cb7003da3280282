#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "metrics/file_replace.h"

namespace orbilet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// A reader that opens the file as most readers do, sharing reading and
// writing but not deletion, which keeps it from being replaced.
HANDLE openAsReader(const fs::path& path) {
  return ::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(FileReplaceWin32, AReaderDelaysTheReplaceButLosesNothing) {
  const fs::path dir = fs::temp_directory_path() / "orbilet-replace-reader";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path path = dir / "orbilet.prom";
  ASSERT_TRUE(replaceFile(path.string(), "old\n", 0ms).ok());

  HANDLE reader = openAsReader(path);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // Without patience the replace gives up and the old file stays whole.
  const Status refused = replaceFile(path.string(), "new\n", 0ms);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("MoveFileExW"), std::string::npos) << refused.error().text();
  EXPECT_EQ(contents(path), "old\n");
  EXPECT_FALSE(fs::exists(dir / "orbilet.prom.new"));

  // With patience it waits for the reader to let go.
  std::thread letGo([reader] {
    std::this_thread::sleep_for(300ms);
    ::CloseHandle(reader);
  });
  const Status replaced = replaceFile(path.string(), "new\n", 10s);
  letGo.join();
  EXPECT_TRUE(replaced.ok()) << replaced.error().text();
  EXPECT_EQ(contents(path), "new\n");
  fs::remove_all(dir);
}

// A symbolic link made by the system's own call (where it can make one:
// Windows 10 in developer mode, or with the privilege) is kept, and the file
// it leads to replaced.
TEST(FileReplaceWin32, WritesThroughASymbolicLink) {
  const fs::path dir = fs::temp_directory_path() / "orbilet-replace-link";
  fs::remove_all(dir);
  fs::create_directories(dir / "exporter");
  const fs::path target = dir / "exporter" / "orbilet.prom";
  const fs::path link = dir / "orbilet.prom";
  ASSERT_TRUE(replaceFile(target.string(), "old\n", 0ms).ok());
  // Wine 8 answers the call with success and makes nothing.
  const bool made = ::CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(),
                                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const DWORD code = ::GetLastError();
  if (!made || ::GetFileAttributesW(link.wstring().c_str()) == INVALID_FILE_ATTRIBUTES) {
    fs::remove_all(dir);
    GTEST_SKIP() << "no symbolic link can be made here: " << (made ? "the call made none" : "error ")
                 << (made ? "" : std::to_string(code));
  }
  const Status replaced = replaceFile(link.string(), "new\n", 0ms);
  EXPECT_TRUE(replaced.ok()) << replaced.error().text();
  const DWORD attributes = ::GetFileAttributesW(link.wstring().c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
  EXPECT_EQ(contents(target), "new\n");
  EXPECT_FALSE(fs::exists(dir / "exporter" / "orbilet.prom.new"));
  EXPECT_FALSE(fs::exists(dir / "orbilet.prom.new"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orbilet
