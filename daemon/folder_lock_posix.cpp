#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/scoped_fd_posix.h"
#include "base/system_error.h"
#include "daemon/folder_lock.h"

namespace orbilet {
namespace {

class FlockLock final : public FolderLock {
 public:
  explicit FlockLock(int fd) : fd_(fd) {}

 private:
  ScopedFd fd_;
};

}  // namespace

LockAttempt lockFolder() {
  const std::string name(lockFileName);
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return {nullptr, false, lastSystemError("open " + name)};
  auto lock = std::make_unique<FlockLock>(fd);
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return {std::move(lock), false, std::nullopt};
  if (errno == EWOULDBLOCK) return {nullptr, true, std::nullopt};
  return {nullptr, false, lastSystemError("flock " + name)};
}

std::string currentFolder() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return ".";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

}  // namespace orbilet
