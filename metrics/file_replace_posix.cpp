#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "base/scoped_fd_posix.h"
#include "base/system_error.h"
#include "metrics/file_replace.h"

namespace orbilet {

// A rename over a file replaces it even while readers hold it open, so
// `patience` is not needed here.
Status replaceFile(const std::string& path, std::string_view bytes, std::chrono::milliseconds) {
  const std::string fresh = path + ".new";
  ScopedFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return lastSystemError("open " + fresh);
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd.get(), bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      Error error = lastSystemError("write " + fresh);
      ::unlink(fresh.c_str());
      return error;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  // A full disk may show only at the close.
  if (::close(fd.release()) != 0) {
    Error error = lastSystemError("close " + fresh);
    ::unlink(fresh.c_str());
    return error;
  }
  if (std::rename(fresh.c_str(), path.c_str()) != 0) {
    Error error = lastSystemError("rename " + fresh + " to " + path);
    ::unlink(fresh.c_str());
    return error;
  }
  return Status::success();
}

}  // namespace orbilet
