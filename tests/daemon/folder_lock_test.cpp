#include "daemon/folder_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

namespace orbilet {
namespace {

namespace fs = std::filesystem;

std::string why(const LockAttempt& attempt) {
  return attempt.error.ok() ? "held by another" : attempt.error.error().text();
}

// Runs `body` in a fresh working directory and removes it afterwards.
void inFreshFolder(const std::function<void(const fs::path&)>& body) {
  const fs::path previous = fs::current_path();
  const fs::path dir = fs::temp_directory_path() / ("orbilet-lock-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  fs::current_path(dir);
  body(dir);
  fs::current_path(previous);
  std::error_code ignored;
  fs::permissions(dir / lockFileName, fs::perms::owner_all, ignored);
  fs::remove_all(dir, ignored);
}

// In a fresh working directory: the lock is taken once, refused while it is
// held, and free again once dropped.
TEST(FolderLock, OneHolderAtATime) {
  inFreshFolder([](const fs::path&) {
    LockAttempt first = lockFolder();
    ASSERT_TRUE(first.lock) << why(first);
    LockAttempt second = lockFolder();
    EXPECT_FALSE(second.lock);
    EXPECT_TRUE(second.heldByAnother);
    EXPECT_TRUE(second.error.ok());
    first.lock.reset();
    LockAttempt third = lockFolder();
    EXPECT_TRUE(third.lock) << why(third);
    third.lock.reset();

    EXPECT_EQ(fs::path(currentFolder()), fs::current_path());
  });
}

// Whatever stands at the lock file's name, before the first daemon or while
// it runs, a second one finds the folder held.
TEST(FolderLock, OddLockFilesStillKeepASecondDaemonOut) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before;  // before the first takes the lock
    std::function<void(const fs::path&)> during;  // while the first holds it
  };
  const auto nothing = [](const fs::path&) {};
  const Case cases[] = {
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, nothing},
      {"a read-only file",
       [](const fs::path& p) {
         std::ofstream(p) << "";
         fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       },
       nothing},
      {"a symbolic link",
       [](const fs::path& p) {
         std::ofstream(p.parent_path() / "elsewhere") << "";
         std::error_code unsupported;
         fs::create_symlink(p.parent_path() / "elsewhere", p, unsupported);
       },
       nothing},
      // An operator deletes the file while the first runs (Windows refuses).
      {"the file deleted", nothing,
       [](const fs::path& p) {
         std::error_code refused;
         fs::remove(p, refused);
       }},
  };
  for (const Case& c : cases) {
    inFreshFolder([&](const fs::path& dir) {
      const fs::path file = dir / lockFileName;
      c.before(file);
      LockAttempt first = lockFolder();
      ASSERT_TRUE(first.lock) << c.name << ": " << why(first);
      c.during(file);
      LockAttempt second = lockFolder();
      EXPECT_FALSE(second.lock) << c.name;
      EXPECT_TRUE(second.heldByAnother) << c.name << ": " << why(second);
      first.lock.reset();
      second.lock.reset();
    });
  }
}

}  // namespace
}  // namespace orbilet
