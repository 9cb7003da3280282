#include <windows.h>

#include "base/scoped_handle_win32.h"
#include "base/system_error.h"
#include "base/utf.h"

namespace orbilet {
namespace {

bool formatFrom(DWORD code, DWORD language, std::string& out) {
  wchar_t* allocated = nullptr;
  DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, language, reinterpret_cast<wchar_t*>(&allocated), 0, nullptr);
  const LocalMemory<wchar_t> text(allocated);
  if (length == 0 || text == nullptr) return false;
  while (length > 0 && (text.get()[length - 1] == L'\r' || text.get()[length - 1] == L'\n')) --length;
  out = wideToUtf8(std::wstring_view(text.get(), length));
  return true;
}

}  // namespace

std::string systemMessage(unsigned long code) {
  std::string text;
  // English (United States) where the system has it, else its default language.
  if (formatFrom(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text) || formatFrom(code, 0, text)) return text;
  return "winapi error #" + std::to_string(code);
}

Error systemError(std::string_view context, unsigned long code) {
  return Error(std::string(context) + ": " + systemMessage(code));
}

// The code is read as an argument, before building the text makes system calls that could change
// it.
Error lastSystemError(std::string_view context) { return systemError(context, ::GetLastError()); }

}  // namespace orbilet
