#pragma once
// Windows handles and blocks of system memory, each owned by one object, for
// the Windows backends only.

#include <windows.h>

#include <memory>
#include <utility>

#include "base/system_error.h"

namespace orbilet {

class ScopedHandle {
 public:
  ScopedHandle() = default;
  // INVALID_HANDLE_VALUE, which some calls give for a failure, is held as no handle.
  explicit ScopedHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~ScopedHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr; }
  explicit operator bool() const { return valid(); }

  void reset() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

  // Closes the handle, giving the failure if there is one.
  Status close() {
    HANDLE handle = std::exchange(handle_, nullptr);
    if (handle != nullptr && !::CloseHandle(handle)) return systemError("CloseHandle", ::GetLastError());
    return Status::success();
  }

 private:
  HANDLE handle_ = nullptr;
};

// Memory the system allocated for a caller with LocalAlloc (FormatMessageW,
// CommandLineToArgvW), given back with LocalFree.
struct LocalFreer {
  void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};
template <class T>
using LocalMemory = std::unique_ptr<T, LocalFreer>;

// The block GetEnvironmentStringsW gives, given back with
// FreeEnvironmentStringsW.
struct EnvironmentStringsFreer {
  void operator()(wchar_t* block) const noexcept { ::FreeEnvironmentStringsW(block); }
};
using EnvironmentStrings = std::unique_ptr<wchar_t, EnvironmentStringsFreer>;

}  // namespace orbilet
