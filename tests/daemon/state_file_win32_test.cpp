#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "daemon/state_file.h"

namespace orbilet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each write renames a new file over the old one: each new file is hidden,
// and a hidden file left by a write that was cut short is written over.
TEST(StateFileWin32, TheFileStaysHiddenAcrossWrites) {
  const fs::path dir = fs::temp_directory_path() / "orbilet-state-hidden";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "orbilet.state").string();
  auto records = std::make_shared<StateRecords>();
  const MetricsFileParts parts = stateFileParts(records, path);
  const Instant nine = std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + 9h;
  for (int write = 0; write < 3; ++write) {
    SCOPED_TRACE(write);
    records->restore({TaskState{{"* * * * *", "a"}, nine + std::chrono::minutes(write), nine}});
    if (write == 2) {
      const Status leftOver = parts.replace(path + ".new", "cut short");
      ASSERT_TRUE(leftOver.ok()) << leftOver.error().text();
    }
    const Status written = parts.replace(path, parts.render());
    ASSERT_TRUE(written.ok()) << written.error().text();
    const DWORD attributes = ::GetFileAttributesW(fs::path(path).wstring().c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
    const Expected<std::vector<TaskState>> read = loadStateFile(path);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(read->at(0).lastDue, nine + std::chrono::minutes(write));
  }
  EXPECT_FALSE(fs::exists(path + ".new"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orbilet
