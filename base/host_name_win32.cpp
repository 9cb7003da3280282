/*
 * Calls GetComputerNameExW twice, first for the size and then for the name, which is converted to
 * UTF-8.
 */
#include <windows.h>

#include <string>

#include "base/host_name.h"
#include "base/system_error.h"
#include "base/utf.h"

namespace orbilet {

Expected<std::string> hostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) {
    return systemError("GetComputerNameExW", ::GetLastError());
  }
  // The size now leaves out the terminating null that the first call counted.
  name.resize(size);
  return wideToUtf8(name);
}

}  // namespace orbilet
