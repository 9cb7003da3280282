#include <windows.h>

#include <chrono>
#include <thread>

#include "base/scoped_handle_win32.h"
#include "base/system_error.h"
#include "base/utf.h"
#include "metrics/file_replace.h"

namespace orbilet {
namespace {

// What a reader's handle on the old file gives while it keeps the file from
// being replaced: the rename may work once it lets go.
bool heldByReader(DWORD code) { return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION; }

}  // namespace

Status replaceFile(const std::string& path, std::string_view bytes, std::chrono::milliseconds patience) {
  const std::string freshName = path + ".new";
  const std::wstring fresh = utf8ToWide(freshName);
  const std::wstring target = utf8ToWide(path);
  ScopedHandle file(
      ::CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return systemError("CreateFileW " + freshName, ::GetLastError());
  auto failed = [&](const char* call) {
    Error error = systemError(std::string(call) + " " + freshName, ::GetLastError());
    file.reset();
    ::DeleteFileW(fresh.c_str());
    return error;
  };
  while (!bytes.empty()) {
    const DWORD part = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD wrote = 0;
    if (!::WriteFile(file.get(), bytes.data(), part, &wrote, nullptr)) return failed("WriteFile");
    bytes.remove_prefix(wrote);
  }
  if (Status closed = file.close(); !closed.ok()) {
    ::DeleteFileW(fresh.c_str());
    return closed;
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::MoveFileExW(fresh.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return Status::success();
    const DWORD code = ::GetLastError();
    if (!heldByReader(code) || std::chrono::steady_clock::now() >= deadline) {
      ::DeleteFileW(fresh.c_str());
      return systemError("MoveFileExW " + freshName + " to " + path, code);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace orbilet
