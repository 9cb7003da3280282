// A stand-in for the interpreter, built as cmd.exe in a folder of its own:
// prints the command line it was started with, in UTF-8, so that an
// end-to-end test sees exactly what the daemon gives the interpreter. For
// the end-to-end tests under Wine.

#include <windows.h>

#include <string>

int wmain() {
  const wchar_t* line = GetCommandLineW();
  const int size = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), size, nullptr, nullptr);
  text += "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  return 0;
}
