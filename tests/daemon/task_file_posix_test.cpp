// The task file natively: a FIFO with no writer and a link to /dev/zero are
// refused at once instead of blocking the open or never ending the reading.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "daemon/task_file.h"

namespace orbilet {
namespace {

// The open's error text, or a failure if the open does not return within
// ten seconds (the opening thread is then left behind).
std::string openError(const std::string& name) {
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = done->get_future();
  std::thread([done, name] {
    auto file = openTaskFile(name);
    done->set_value(file.ok() ? "opened" : file.error().text());
  }).detach();
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the open of " << name << " did not return";
    return "";
  }
  return result.get();
}

TEST(TaskFilePosix, AFifoOrADeviceIsNotRead) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orbilet-special-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "fifo.ini").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = (dir / "zero.ini").string();
  std::filesystem::create_symlink("/dev/zero", zero);
  EXPECT_EQ(openError(fifo), "open " + fifo + ": not a regular file");
  EXPECT_EQ(openError(zero), "open " + zero + ": not a regular file");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orbilet
