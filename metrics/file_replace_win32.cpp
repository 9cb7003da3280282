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

// The file that a write to `path` replaces: `path` itself, or, where `path`
// leads through a symbolic link to another file, that file, so that the link
// stays and its target is written. The file the system opens through the
// name tells where it lies: a link shows as a reparse point on Windows, while
// Wine follows links made by the Unix side without showing them. A link
// whose target cannot be opened is refused rather than replaced by a file.
Expected<std::string> linkedFile(const std::string& path) {
  const std::wstring wide = utf8ToWide(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return path;  // not there yet
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  ScopedHandle file(::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    if (link) return systemError("CreateFileW " + path + " (the target of the link)", ::GetLastError());
    return path;  // the write gives the reason
  }
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(file.get(), name.data(), static_cast<DWORD>(name.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      if (link) return systemError("GetFinalPathNameByHandleW " + path, ::GetLastError());
      return path;
    }
    if (length < name.size()) {
      name.resize(length);
      break;
    }
    name.resize(length);
  }
  // "\\?\C:\..." for a drive, "\\?\UNC\server\..." for a share: the
  // first is read as a plain path, the second kept whole.
  if (name.starts_with(L"\\\\?\\") && name.size() > 6 && name[5] == L':') name.erase(0, 4);
  // A plain file keeps the name it was given, in the messages too.
  std::wstring full(MAX_PATH, L'\0');
  const DWORD fullLength = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (fullLength > 0 && fullLength < full.size()) {
    full.resize(fullLength);
    if (::CompareStringOrdinal(full.data(), static_cast<int>(full.size()), name.data(), static_cast<int>(name.size()),
                               TRUE) == CSTR_EQUAL) {
      return path;
    }
  }
  return wideToUtf8(name);
}

}  // namespace

Status replaceFile(const std::string& link, std::string_view bytes, std::chrono::milliseconds patience,
                   FileListing listing) {
  const Expected<std::string> linked = linkedFile(link);
  if (!linked) return linked.error();
  const std::string& path = *linked;
  const std::string freshName = path + ".new";
  const std::wstring fresh = utf8ToWide(freshName);
  const std::wstring target = utf8ToWide(path);
  // The rename keeps the new file's attributes, not the old one's. A hidden
  // ".new" left by a process killed mid-write is overwritten only by an open
  // that asks for hidden too.
  const DWORD attributes = listing == FileListing::hidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;
  ScopedHandle file(::CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr));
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
