#pragma once
// A folder of its own for each test, under the system's temporary folder,
// made empty before the test and removed after it, and the reading of a file
// whole.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace orbilet::testing_support {

// "<temp>/orbilet-<prefix>-<seed>-<test name>": tests run side by side in
// processes of their own never share one.
class TempFolder : public ::testing::Test {
 protected:
  explicit TempFolder(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    dir_ = std::filesystem::temp_directory_path() /
           ("orbilet-" + prefix_ + "-" + std::to_string(unit.random_seed()) + "-" + unit.current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;

 private:
  const std::string prefix_;
};

// The bytes of the file at `path`; empty when it cannot be read.
inline std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace orbilet::testing_support
