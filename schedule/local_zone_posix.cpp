// The local zone and the zone database from the system's tz files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "base/scoped_fd_posix.h"
#include "schedule/local_zone.h"
#include "schedule/tz_file.h"
#include "schedule/tz_rule.h"

namespace orbilet {
namespace {

// What tells one state of a file from another without reading it: a file put
// in place of another has another inode, one written in place a new change
// time.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  long long modifiedSec = 0, modifiedNsec = 0, changedSec = 0, changedNsec = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identityOf(const struct stat& info) {
  return FileIdentity{info.st_dev,          info.st_ino,         info.st_size,        info.st_mtim.tv_sec,
                      info.st_mtim.tv_nsec, info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
}

struct FileState {
  FileIdentity identity;
  std::string bytes;
};

// The contents of a regular file of at most 1 MiB and the identity of what
// was read; never waits on a FIFO or a device.
std::optional<FileState> readSmallFile(const std::string& path) {
  ScopedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > (1 << 20)) return std::nullopt;
  FileState state{identityOf(info), std::string(static_cast<std::size_t>(info.st_size), '\0')};
  std::size_t done = 0;
  while (done < state.bytes.size()) {
    const ssize_t n = ::read(file.get(), state.bytes.data() + done, state.bytes.size() - done);
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return state;
}

std::string zoneDirectory() {
  const char* dir = std::getenv("TZDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
}

std::optional<ZonePtr> zoneFromBytes(const std::string& bytes, const std::string& name) {
  auto zone = parseTzFile(bytes, name);
  if (!zone) return std::nullopt;
  return *zone;
}

std::optional<ZonePtr> zoneFromFile(const std::string& path, const std::string& name) {
  auto state = readSmallFile(path);
  if (!state) return std::nullopt;
  return zoneFromBytes(state->bytes, name);
}

constexpr const char* systemZoneFile = "/etc/localtime";

// The name of the zone that /etc/localtime stands for: the part of its link's
// target under a "zoneinfo/" folder ("Europe/Berlin"), or the file's own name.
std::string systemZoneName() {
  char target[4096];
  const ssize_t n = ::readlink(systemZoneFile, target, sizeof target);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof target) {
    const std::string link(target, static_cast<std::size_t>(n));
    const std::size_t at = link.rfind("zoneinfo/");
    if (at != std::string::npos && at + 9 < link.size()) return link.substr(at + 9);
  }
  return systemZoneFile;
}

// The machine's zone as TZ selects it, as the C library reads TZ: unset is
// /etc/localtime; empty is universal time; ":name", a name under the zone
// directory, an absolute file name, or a rule string such as
// "CET-1CEST,M3.5.0,M10.5.0/3". A zone file is watched: when it is replaced
// or written with other contents, the next look reads it again. A file that
// is missing or cannot be read or parsed leaves the zone as it was (it may be
// in the middle of being replaced) until it can be.
class LocalZoneFile {
 public:
  LocalZoneFile() {
    const char* tz = std::getenv("TZ");
    if (tz == nullptr) {
      path_ = systemZoneFile;
      return;
    }
    std::string setting = tz;
    if (!setting.empty() && setting.front() == ':') setting.erase(0, 1);
    if (setting.empty()) return;
    name_ = setting;
    path_ = setting.front() == '/' ? setting : zoneDirectory() + "/" + setting;
  }

  std::optional<ZonePtr> look() {
    if (!looked_) {
      looked_ = true;
      return first();
    }
    if (!watched_) return std::nullopt;
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0 || identityOf(info) == seen_.identity) return std::nullopt;
    std::optional<FileState> now = readSmallFile(path_);
    if (!now) return std::nullopt;
    if (now->bytes == seen_.bytes) {
      seen_.identity = now->identity;
      return std::nullopt;
    }
    std::optional<ZonePtr> zone = zoneFromBytes(now->bytes, name());
    // Bad contents are not read again until they change.
    seen_.identity = now->identity;
    if (!zone) return std::nullopt;
    seen_.bytes = std::move(now->bytes);
    return zone;
  }

 private:
  std::string name() const { return name_.empty() ? systemZoneName() : name_; }

  ZonePtr first() {
    if (path_.empty()) return utcZone();
    if (std::optional<FileState> state = readSmallFile(path_)) {
      if (std::optional<ZonePtr> zone = zoneFromBytes(state->bytes, name())) {
        seen_ = std::move(*state);
        watched_ = true;
        return *zone;
      }
    }
    // A rule string names no file, and never changes.
    if (!name_.empty()) {
      if (auto zone = parseZoneRule(name_, name_)) return *zone;
    }
    // A zone file that cannot be read now may be put in place later.
    watched_ = true;
    return utcZone();
  }

  std::string name_;  // TZ without its colon; empty when TZ is unset
  std::string path_;  // the zone file TZ names; empty for universal time
  bool looked_ = false;
  bool watched_ = false;
  FileState seen_;
};

}  // namespace

ZoneProbe localZoneProbe() {
  return [file = std::make_shared<LocalZoneFile>()] { return file->look(); };
}

Expected<ZonePtr> databaseZone(std::string_view name) {
  const std::string text(name);
  if (auto zone = zoneFromFile(zoneDirectory() + "/" + text, text)) return *zone;
  return Error("unknown time zone " + text);
}

}  // namespace orbilet
