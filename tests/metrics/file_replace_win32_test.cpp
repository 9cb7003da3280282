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

}  // namespace
}  // namespace orbilet
