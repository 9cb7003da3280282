#include <windows.h>

#include "daemon/system_error.h"
#include "daemon/task_file.h"

namespace orbilet {
namespace {

std::wstring widen(const std::string& text) {
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(size > 0 ? size : 0, L'\0');
  if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

class FileSource final : public ByteSource {
 public:
  explicit FileSource(HANDLE file) : file_(file) {}
  ~FileSource() override { ::CloseHandle(file_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  Expected<std::size_t> read(char* buffer, std::size_t size) override {
    DWORD got = 0;
    DWORD want = size > 0x10000000u ? 0x10000000u : static_cast<DWORD>(size);
    if (!::ReadFile(file_, buffer, want, &got, nullptr)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF) return std::size_t{0};
      return systemError("read", code);
    }
    return static_cast<std::size_t>(got);
  }

 private:
  HANDLE file_;
};

}  // namespace

Expected<std::unique_ptr<ByteSource>> openTaskFile(const std::string& name) {
  // Others may go on reading and writing the file while a load reads it, but
  // not delete or rename it.
  HANDLE file = ::CreateFileW(widen(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return lastSystemError("open " + name);
  return std::unique_ptr<ByteSource>(std::make_unique<FileSource>(file));
}

}  // namespace orbilet
