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
  FlockLock(ScopedFd file, ScopedFd folder) : file_(std::move(file)), folder_(std::move(folder)) {}

 private:
  ScopedFd file_;
  ScopedFd folder_;
};

struct Flocked {
  ScopedFd fd;  // open and locked, when taken
  bool held = false;
  Status error;
};

// An exclusive flock on a descriptor that `open` gave (or failed to give).
Flocked flockOpened(int fd, const std::string& what) {
  if (fd < 0) return {ScopedFd(), false, lastSystemError("open " + what)};
  ScopedFd owned(fd);
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return {std::move(owned), false, Status::success()};
  if (errno == EWOULDBLOCK) return {ScopedFd(), true, Status::success()};
  return {ScopedFd(), false, lastSystemError("flock " + what)};
}

// The lock file, created when missing. flock needs no write access, so a
// file of another user's, or one in a folder this user may not write, is
// locked through a read-only open; so is a directory of that name. A
// symbolic link is never followed.
int openLockFile(const std::string& name) {
  constexpr int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | flags, 0644);
  if (fd < 0 && errno != ELOOP) fd = ::open(name.c_str(), O_RDONLY | flags);
  return fd;
}

}  // namespace

LockAttempt lockFolder() {
  const std::string name(lockFileName);
  Flocked file = flockOpened(openLockFile(name), name);
  // The folder itself is locked as well: it is there however the file is
  // deleted, replaced or refused, while daemons of earlier releases look at
  // the file alone. Either lock held elsewhere means another daemon runs.
  Flocked folder = flockOpened(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), "the folder");
  if (file.held || folder.held) return {nullptr, true, Status::success()};
  if (!file.fd.valid() && !folder.fd.valid()) {
    return {nullptr, false, Error(file.error.error().text() + "; " + folder.error.error().text())};
  }
  return {std::make_unique<FlockLock>(std::move(file.fd), std::move(folder.fd)), false, Status::success()};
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
