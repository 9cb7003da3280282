// The local zone and the zone database from the system's tz files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "schedule/local_zone.h"
#include "schedule/tz_file.h"

namespace orbilet {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The contents of a regular file of at most 1 MiB; never waits on a FIFO or a
// device.
std::optional<std::string> readSmallFile(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > (1 << 20)) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::string zoneDirectory() {
  const char* dir = std::getenv("TZDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
}

std::optional<ZonePtr> zoneFromFile(const std::string& path, const std::string& name) {
  auto bytes = readSmallFile(path);
  if (!bytes) return std::nullopt;
  auto zone = parseTzFile(*bytes, name);
  if (!zone) return std::nullopt;
  return *zone;
}

}  // namespace

ZonePtr makeLocalZone() {
  // TZ as the C library reads it: unset is /etc/localtime; empty is universal
  // time; ":name", a name under the zone directory, an absolute file name, or
  // a rule string such as "CET-1CEST,M3.5.0,M10.5.0/3".
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return zoneFromFile("/etc/localtime", "localtime").value_or(utcZone());
  std::string setting = tz;
  if (!setting.empty() && setting.front() == ':') setting.erase(0, 1);
  if (setting.empty()) return utcZone();
  const std::string path = setting.front() == '/' ? setting : zoneDirectory() + "/" + setting;
  if (auto zone = zoneFromFile(path, setting)) return *zone;
  if (auto zone = parseZoneRule(setting, setting)) return *zone;
  return utcZone();
}

Expected<ZonePtr> databaseZone(std::string_view name) {
  const std::string text(name);
  if (auto zone = zoneFromFile(zoneDirectory() + "/" + text, text)) return *zone;
  return Error("unknown time zone " + text);
}

}  // namespace orbilet
