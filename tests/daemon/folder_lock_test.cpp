#include "daemon/folder_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace orbilet {
namespace {

// In a fresh working directory: the lock is taken once, refused while it is
// held, and free again once dropped.
TEST(FolderLock, OneHolderAtATime) {
  const std::filesystem::path previous = std::filesystem::current_path();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orbilet-lock-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);

  LockAttempt first = lockFolder();
  ASSERT_TRUE(first.lock) << (first.error ? first.error->text() : "held by another");
  LockAttempt second = lockFolder();
  EXPECT_FALSE(second.lock);
  EXPECT_TRUE(second.heldByAnother);
  EXPECT_FALSE(second.error);
  first.lock.reset();
  LockAttempt third = lockFolder();
  EXPECT_TRUE(third.lock) << (third.error ? third.error->text() : "held by another");
  third.lock.reset();

  EXPECT_EQ(std::filesystem::path(currentFolder()), std::filesystem::current_path());
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orbilet
