#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/scoped_handle_win32.h"
#include "service/folder_access.h"

namespace orbilet {
namespace {

class FolderAccessLists : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    root_ = std::filesystem::temp_directory_path() / ("orbilet-access-" + std::to_string(seed()));
    std::filesystem::create_directories(root_);
    dir_ = root_.string();
    while (dir_.size() > 3 && dir_.back() == '\\') dir_.pop_back();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Replaces the list of `path` by the one `sddl` states, through the
  // system's own parser rather than the code under test.
  static void setList(const std::filesystem::path& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    const LocalMemory<void> owned(descriptor);
    ASSERT_TRUE(::SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor));
  }

  std::filesystem::path root_;
  std::string dir_;
};

// The folder doubles as the program's folder, so that every path looked at
// is one the test made.
TEST_F(FolderAccessLists, AFolderEveryoneMayChangeIsFoundAndSecured) {
  std::ofstream(root_ / "orbilet.ini") << "* * * * * echo hi\r\n";
  const std::string program = dir_ + "\\orbilet-service.exe";
  setList(root_, L"D:P(A;OICI;FWSD;;;WD)");
  setList(root_ / "orbilet.ini", L"D:P(A;;FWSD;;;WD)");
  EXPECT_EQ(accessFaults(dir_, program), (std::vector<std::string>{
                                             "Everyone may write, delete " + dir_,
                                             "Everyone may write, delete " + dir_ + "\\orbilet.ini",
                                             "Everyone may write, delete " + dir_,
                                         }));

  ASSERT_TRUE(secureFolder(dir_).ok());
  std::filesystem::remove(root_ / "orbilet.ini");  // its own list is not the folder's to change
  EXPECT_EQ(accessFaults(dir_, program), std::vector<std::string>{});
}

// A password file that Everyone may read is refused; once only SYSTEM and
// Administrators may, it passes; a missing one gives the system's text.
// (Wine keeps a file's list as its mode bits, so Everyone is what it can
// show.)
TEST_F(FolderAccessLists, ASecretOthersMayReadIsFound) {
  const std::filesystem::path secret = root_ / "etcd.pw";
  std::ofstream(secret) << "s3cret\r\n";
  const std::string path = dir_ + "\\etcd.pw";
  setList(secret, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)");
  EXPECT_EQ(secretFaults(path), std::vector<std::string>{"Everyone may read " + path});
  setList(secret, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)");
  EXPECT_EQ(secretFaults(path), std::vector<std::string>{});
  const std::vector<std::string> missing = secretFaults(dir_ + "\\missing.pw");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].rfind("GetNamedSecurityInfo " + dir_ + "\\missing.pw: ", 0), 0u) << missing[0];
}

TEST_F(FolderAccessLists, AListThatCannotBeReadGivesTheSystemsText) {
  const std::string missing = dir_ + "\\missing";
  const std::vector<std::string> faults = accessFaults(missing, missing + "\\orbilet-service.exe");
  ASSERT_EQ(faults.size(), 2u);
  for (const std::string& fault : faults) {
    EXPECT_EQ(fault.rfind("GetNamedSecurityInfo " + missing + ": ", 0), 0u) << fault;
  }
}

}  // namespace
}  // namespace orbilet
