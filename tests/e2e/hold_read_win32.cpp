// hold_read PATH MILLISECONDS: opens PATH for reading the way a scraper or a
// viewer does, sharing reads and writes but not deletion, so the file can
// be neither renamed over nor removed while it is held. Prints "held" once
// the file is open, holds it for MILLISECONDS, then closes it. For the
// end-to-end tests under Wine.

#include <windows.h>

#include <cstdio>
#include <cstdlib>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(_wtoi(argv[2])));
  CloseHandle(file);
  return 0;
}
