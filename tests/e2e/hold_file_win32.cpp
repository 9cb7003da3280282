// hold_file PATH MILLISECONDS TEXT: writes TEXT to PATH the way copy tools
// and some editors save, holding the file open with no sharing at all for
// MILLISECONDS before closing it. For the end-to-end tests under Wine.

#include <windows.h>

#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  const int size = WideCharToMultiByte(CP_UTF8, 0, argv[3], -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, argv[3], -1, text.data(), size, nullptr, nullptr);
  // Each "|" stands for a line end.
  for (char& c : text) {
    if (c == '|') c = '\n';
  }
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  Sleep(static_cast<DWORD>(_wtoi(argv[2])));
  CloseHandle(file);
  return 0;
}
