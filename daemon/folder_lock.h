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
// created when missing and opened read-only where it cannot be written (a
// directory of that name serves too; a symbolic link is never followed),
// and flock on the folder itself, which holds however the file is deleted or
// refused: the file stays behind and is safe to leave. On Windows the file
// opened with no sharing at all, hidden and deleted when the last handle
// closes, which every session sees; a directory or a read-only file of that
// name is held with no sharing instead. `error` is set only when no lock at
// all could be had, and then the folder is unguarded.
LockAttempt lockFolder();

// The working directory as an absolute path.
std::string currentFolder();

}  // namespace orbilet
