#include <windows.h>

#include <string>

#include "base/scoped_handle_win32.h"
#include "base/system_error.h"
#include "base/utf.h"
#include "daemon/folder_lock.h"

namespace orbilet {
namespace {

class HandleLock final : public FolderLock {
 public:
  explicit HandleLock(ScopedHandle file) : file_(std::move(file)) {}

 private:
  ScopedHandle file_;
};

}  // namespace

LockAttempt lockFolder() {
  const std::string name(lockFileName);
  const std::wstring wide = utf8ToWide(name);
  // No sharing at all: any other open of the file, from any session, fails
  // while this handle lives; the file goes with the last handle.
  ScopedHandle file(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (file) return {std::make_unique<HandleLock>(std::move(file)), false, Status::success()};
  const DWORD code = ::GetLastError();
  if (code == ERROR_SHARING_VIOLATION) return {nullptr, true, Status::success()};
  // A directory of that name, or a file this user may only read, cannot be
  // written or deleted but locks just as well when held with no sharing.
  ScopedHandle existing(
      ::CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (existing) return {std::make_unique<HandleLock>(std::move(existing)), false, Status::success()};
  if (::GetLastError() == ERROR_SHARING_VIOLATION) return {nullptr, true, Status::success()};
  return {nullptr, false, systemError("open " + name, code)};
}

std::string currentFolder() {
  DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring buffer(size, L'\0');
  DWORD got = ::GetCurrentDirectoryW(size, buffer.data());
  if (got == 0 || got >= size) return ".";
  buffer.resize(got);
  return wideToUtf8(buffer);
}

}  // namespace orbilet
