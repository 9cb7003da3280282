/*
 * Asks the console for its code page first and falls back to the system's defaults, and decodes
 * bytes with two passes of the system's converter, one to measure the result and one to fill it.
 */
#include <windows.h>

#include <climits>

#include "launch/code_page.h"

namespace orbilet {

namespace {

// Wine's ntdll names its version; Windows' has no such export.
bool underWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

unsigned interpreterOutputCodePage() {
  // Zero when the daemon has no console.
  const UINT console = ::GetConsoleOutputCP();
  if (console != 0) return console;
  // Worked out once, by whichever thread comes first; the console above is asked again at each
  // call.
  static const bool wine = underWine();
  return wine ? ::GetACP() : ::GetOEMCP();
}

std::optional<std::u16string> decodeCodePage(unsigned codePage, std::string_view bytes) {
  // MultiByteToWideChar fails on a length of zero, so empty input would otherwise look like an
  // unknown code page.
  if (bytes.empty()) return std::u16string();
  if (bytes.size() > INT_MAX) return std::nullopt;
  const int size = static_cast<int>(bytes.size());
  const int needed = ::MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
  if (needed <= 0) return std::nullopt;
  std::u16string wide(static_cast<std::size_t>(needed), u'\0');
  const int written =
      ::MultiByteToWideChar(codePage, 0, bytes.data(), size, reinterpret_cast<wchar_t*>(wide.data()), needed);
  if (written <= 0) return std::nullopt;
  wide.resize(static_cast<std::size_t>(written));
  return wide;
}

}  // namespace orbilet
