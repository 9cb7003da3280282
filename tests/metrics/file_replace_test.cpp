#include "metrics/file_replace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orbilet {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

class FileReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("orbilet-replace-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileReplace, PutsTheWholeTextInPlaceAndLeavesNothingBeside) {
  const std::string path = (dir_ / "orbilet.prom").string();
  ASSERT_TRUE(replaceFile(path, "first\n", std::chrono::milliseconds(0)).ok());
  EXPECT_EQ(contents(path), "first\n");
  const std::string big(3 << 20, 'x');  // a file of 10,000 tasks is megabytes
  ASSERT_TRUE(replaceFile(path, big, std::chrono::milliseconds(0)).ok());
  EXPECT_EQ(contents(path), big);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileReplace, AFailureLeavesTheOldFile) {
  const std::string path = (dir_ / "orbilet.prom").string();
  ASSERT_TRUE(replaceFile(path, "kept\n", std::chrono::milliseconds(0)).ok());
  // The new file cannot be made where its name is a folder.
  fs::create_directory(path + ".new");
  const Status failed = replaceFile(path, "lost\n", std::chrono::milliseconds(0));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text().find("orbilet.prom.new"), std::string::npos) << failed.error().text();
  EXPECT_EQ(contents(path), "kept\n");

  const Status nowhere = replaceFile((dir_ / "missing" / "orbilet.prom").string(), "x", std::chrono::milliseconds(0));
  EXPECT_FALSE(nowhere.ok());
}

}  // namespace
}  // namespace orbilet
