#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/scoped_fd_posix.h"
#include "base/system_error.h"
#include "metrics/file_replace.h"

namespace orbilet {

namespace {

// The file that a write to `path` replaces: `path` itself, or, where `path`
// is a symbolic link, the file at the end of its links (which need not exist
// yet), so that the link stays and its target is written. A relative link
// names its target from the link's own folder.
Expected<std::string> linkedFile(const std::string& path) {
  std::string file = path;
  // As many links as the system follows in one path before it gives ELOOP.
  for (int links = 0; links < 40; ++links) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return file;
    std::vector<char> target(static_cast<std::size_t>(status.st_size) + 256);
    const ssize_t length = ::readlink(file.c_str(), target.data(), target.size());
    if (length < 0) return lastSystemError("readlink " + file);
    if (static_cast<std::size_t>(length) == target.size()) return Error("readlink " + file + ": the link grew");
    const std::string named(target.data(), static_cast<std::size_t>(length));
    const std::size_t slash = file.rfind('/');
    file = named.starts_with('/') || slash == std::string::npos ? named : file.substr(0, slash + 1) + named;
  }
  return Error("too many symbolic links in a row from " + path);
}

}  // namespace

// A rename over a file replaces it even while readers hold it open, so
// `patience` is not needed here; a file is hidden by its name, not by the
// way it is written.
Status replaceFile(const std::string& link, std::string_view bytes, std::chrono::milliseconds, FileListing) {
  const Expected<std::string> target = linkedFile(link);
  if (!target) return target.error();
  const std::string& path = *target;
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
