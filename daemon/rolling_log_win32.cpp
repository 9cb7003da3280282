// The log files on Windows: opened for appending with read, write and delete
// sharing, so that people can read or tail the log while it is written and it
// can be rolled while a viewer has it open.

#include <windows.h>

#include "base/scoped_handle_win32.h"
#include "base/system_error.h"
#include "base/utf.h"
#include "daemon/rolling_log.h"

namespace orbilet {
namespace {

class WindowsLogFiles final : public LogFiles {
 public:
  Expected<std::uint64_t> open(const std::string& name) override {
    file_ = ScopedHandle(::CreateFileW(utf8ToWide(name).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file_) return lastSystemError("CreateFile " + name);
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file_.get(), &size)) return lastSystemError("GetFileSizeEx " + name);
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  Status append(std::string_view bytes) override {
    while (!bytes.empty()) {
      const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
      DWORD written = 0;
      if (!::WriteFile(file_.get(), bytes.data(), chunk, &written, nullptr) || written == 0) {
        return lastSystemError("WriteFile");
      }
      bytes.remove_prefix(written);
    }
    return std::nullopt;
  }

  void close() override { file_.reset(); }

  Status rename(const std::string& from, const std::string& to) override {
    if (!::MoveFileExW(utf8ToWide(from).c_str(), utf8ToWide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return lastSystemError("MoveFileEx " + from);
    }
    return std::nullopt;
  }

  Status remove(const std::string& name) override {
    if (!::DeleteFileW(utf8ToWide(name).c_str())) {
      const DWORD code = ::GetLastError();
      if (code != ERROR_FILE_NOT_FOUND) return systemError("DeleteFile " + name, code);
    }
    return std::nullopt;
  }

  bool exists(const std::string& name) override {
    return ::GetFileAttributesW(utf8ToWide(name).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

 private:
  ScopedHandle file_;
};

}  // namespace

std::unique_ptr<LogFiles> folderLogFiles() { return std::make_unique<WindowsLogFiles>(); }

}  // namespace orbilet
