#include <windows.h>

#include <climits>

#include "launch/code_page.h"

namespace orbilet {

unsigned interpreterOutputCodePage() {
  // Zero when the daemon has no console.
  const UINT console = ::GetConsoleOutputCP();
  return console != 0 ? console : ::GetOEMCP();
}

std::optional<std::u16string> decodeCodePage(unsigned codePage, std::string_view bytes) {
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
