// The log files on Windows: opened with read, write and delete sharing, so
// that people can read or tail the log while it is written and it can be
// rolled while a viewer has it open. The handle may write anywhere, as
// cutting the file back needs, so each write names the end of the file
// itself; append-only access alone would not let the file be cut.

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
    file_ = ScopedHandle(::CreateFileW(utf8ToWide(name).c_str(), FILE_WRITE_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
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
      OVERLAPPED atEnd{};
      atEnd.Offset = 0xFFFFFFFF;
      atEnd.OffsetHigh = 0xFFFFFFFF;
      if (!::WriteFile(file_.get(), bytes.data(), chunk, &written, &atEnd) || written == 0) {
        return lastSystemError("WriteFile");
      }
      bytes.remove_prefix(written);
    }
    return Status::success();
  }

  Status truncate(std::uint64_t size) override {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(file_.get(), FileEndOfFileInfo, &end, sizeof end)) {
      return lastSystemError("SetFileInformationByHandle");
    }
    return Status::success();
  }

  void close() override { file_.reset(); }

  Status rename(const std::string& from, const std::string& to) override {
    if (!::MoveFileExW(utf8ToWide(from).c_str(), utf8ToWide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return lastSystemError("MoveFileEx " + from);
    }
    return Status::success();
  }

  Status remove(const std::string& name) override {
    if (!::DeleteFileW(utf8ToWide(name).c_str())) {
      const DWORD code = ::GetLastError();
      if (code != ERROR_FILE_NOT_FOUND) return systemError("DeleteFile " + name, code);
    }
    return Status::success();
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
