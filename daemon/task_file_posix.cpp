#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "daemon/system_error.h"
#include "daemon/task_file.h"

namespace orbilet {
namespace {

class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  Expected<std::size_t> read(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return lastSystemError("read");
    }
  }

 private:
  int fd_;
};

}  // namespace

Expected<std::unique_ptr<ByteSource>> openTaskFile(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lastSystemError("open " + name);
  return std::unique_ptr<ByteSource>(std::make_unique<FileSource>(fd));
}

}  // namespace orbilet
