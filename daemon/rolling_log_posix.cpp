// The log files natively: POSIX files, which others may always read, rename
// and delete while they are open.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/scoped_fd_posix.h"
#include "base/system_error.h"
#include "daemon/rolling_log.h"

namespace orbilet {
namespace {

class PosixLogFiles final : public LogFiles {
 public:
  Expected<std::uint64_t> open(const std::string& name) override {
    // O_APPEND makes the kernel put each write at the file's current end, so after truncate the
    // next append needs no seek. O_CLOEXEC keeps the descriptor out of programs the daemon
    // executes.
    file_ = ScopedFd(::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!file_.valid()) return lastSystemError("open " + name);
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0) return lastSystemError("fstat " + name);
    return static_cast<std::uint64_t>(info.st_size);
  }

  Status append(std::string_view bytes) override {
    // A short write is carried on from where it stopped: if 4 of 10 bytes go out, the next turn
    // offers the remaining 6. EINTR means nothing was written, so the same bytes are offered
    // again.
    while (!bytes.empty()) {
      const ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return lastSystemError("write");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Status::success();
  }

  Status truncate(std::uint64_t size) override {
    if (::ftruncate(file_.get(), static_cast<off_t>(size)) != 0) return lastSystemError("ftruncate");
    return Status::success();
  }

  void close() override { file_.reset(); }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return lastSystemError("rename " + from);
    return Status::success();
  }

  Status remove(const std::string& name) override {
    // RollingLog::roll relies on ENOENT passing: with two files in all it removes "orbilet.1.log"
    // without asking whether it exists, which on the first roll it may not.
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) return lastSystemError("unlink " + name);
    return Status::success();
  }

  bool exists(const std::string& name) override {
    struct stat info {};
    // A stat that fails for whatever reason answers false, and roll then takes that number as
    // free.
    return ::stat(name.c_str(), &info) == 0;
  }

 private:
  ScopedFd file_;
};

}  // namespace

std::unique_ptr<LogFiles> folderLogFiles() { return std::make_unique<PosixLogFiles>(); }

}  // namespace orbilet
