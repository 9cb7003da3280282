#include <windows.h>

#include <chrono>
#include <thread>

#include "base/scoped_handle_win32.h"
#include "base/system_error.h"
#include "base/utf.h"
#include "daemon/task_file.h"

namespace orbilet {
namespace {

class FileSource final : public ByteSource {
 public:
  explicit FileSource(ScopedHandle file) : file_(std::move(file)) {}

  Expected<std::size_t> read(char* buffer, std::size_t size) override {
    DWORD got = 0;
    DWORD want = size > 0x10000000u ? 0x10000000u : static_cast<DWORD>(size);
    if (!::ReadFile(file_.get(), buffer, want, &got, nullptr)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF) return std::size_t{0};
      return systemError("read", code);
    }
    return static_cast<std::size_t>(got);
  }

 private:
  ScopedHandle file_;
};

Expected<std::unique_ptr<ByteSource>> openWithin(const std::string& name, std::chrono::milliseconds shareWait) {
  const auto deadline = std::chrono::steady_clock::now() + shareWait;
  for (;;) {
    // Others may go on reading and writing the file while a load reads it,
    // but not delete or rename it. Backup semantics let a directory open, so
    // that it is told apart below rather than refused as access denied.
    ScopedHandle file(::CreateFileW(utf8ToWide(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS,
                                    nullptr));
    if (!file) {
      const DWORD code = ::GetLastError();
      const bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        return Error(systemError("open " + name, code).text(), ErrorKind::absent);
      }
      if (!held || std::chrono::steady_clock::now() >= deadline) return systemError("open " + name, code);
      std::this_thread::sleep_for(shareRetryInterval);
      continue;
    }
    // Only a file on disk is read: a pipe or a device may never end.
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Error("open " + name + ": " + std::string(notRegularFile));
    }
    return std::unique_ptr<ByteSource>(std::make_unique<FileSource>(std::move(file)));
  }
}

}  // namespace

// A writer that holds the file without sharing it while it saves (copy tools,
// some editors) has it only for a moment: the open is asked again every
// shareRetryInterval until shareRetryLimit has passed.
Expected<std::unique_ptr<ByteSource>> openTaskFile(const std::string& name) {
  return openWithin(name, shareRetryLimit);
}

Expected<std::unique_ptr<ByteSource>> openTaskFileOnce(const std::string& name) {
  return openWithin(name, std::chrono::milliseconds{0});
}

}  // namespace orbilet
