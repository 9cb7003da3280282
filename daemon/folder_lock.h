#pragma once
// One daemon per folder: an exclusive lock on "orbilet.lock" in the working
// directory, held until the process ends. The system releases it however the
// process ends, so a crash leaves no stale lock.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbilet {

inline constexpr std::string_view lockFileName = "orbilet.lock";

// Holds the lock; dropping it releases the lock.
class FolderLock {
 public:
  virtual ~FolderLock() = default;
};

struct LockAttempt {
  std::unique_ptr<FolderLock> lock;  // when taken
  bool heldByAnother = false;        // another process holds it
  Status error;                      // when it could be neither taken nor found held
};

// Takes the lock of the working directory. Natively flock on the file,
// created when missing; on Windows the file opened with no sharing at all,
// hidden and deleted when the last handle closes, which every session sees.
LockAttempt lockFolder();

// The working directory as an absolute path.
std::string currentFolder();

}  // namespace orbilet
