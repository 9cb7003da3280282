#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/scoped_fd_posix.h"
#include "base/system_error.h"
#include "daemon/task_file.h"

namespace orbilet {
namespace {

class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}

  Expected<std::size_t> read(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return lastSystemError("read");
    }
  }

 private:
  ScopedFd fd_;
};

}  // namespace

Expected<std::unique_ptr<ByteSource>> openTaskFile(const std::string& name) {
  // A FIFO without a writer would block the open, and a FIFO or a device
  // such as /dev/zero would never end the reading: only a regular file is
  // read. O_NONBLOCK changes nothing for a regular file.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int code = errno;
    Error error = systemError("open " + name, static_cast<unsigned long>(code));
    return code == ENOENT ? Error(error.text(), ErrorKind::absent) : error;
  }
  auto file = std::make_unique<FileSource>(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return lastSystemError("open " + name);
  if (!S_ISREG(info.st_mode)) return Error("open " + name + ": " + std::string(notRegularFile));
  return std::unique_ptr<ByteSource>(std::move(file));
}

// Nothing holds a file against readers here.
Expected<std::unique_ptr<ByteSource>> openTaskFileOnce(const std::string& name) { return openTaskFile(name); }

}  // namespace orbilet
