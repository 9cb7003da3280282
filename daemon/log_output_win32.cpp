#include <windows.h>

#include <cmath>

#include "daemon/log.h"
#include "daemon/log_output.h"

namespace orbilet {

// A write to a pipe whose reader has gone fails and the line is dropped;
// there is no signal to turn off.
void keepRunningWithoutReader() {}

void writeStandardError(std::string_view bytes) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    // A console or pipe may take part of a long line; the rest follows while
    // the log's lock is still held, so the line is never cut.
    DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(err, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

LogTime localNow() {
  SYSTEMTIME local;
  ::GetLocalTime(&local);
  return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

LogTime preciseLocalNow() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  SYSTEMTIME utc;
  SYSTEMTIME local;
  ::FileTimeToSystemTime(&now, &utc);
  // The zone's rule for this moment, daylight saving time included.
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  FILETIME localFile;
  ::SystemTimeToFileTime(&local, &localFile);
  const auto ticks = [](const FILETIME& f) {
    return static_cast<long long>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
  };
  // From 100 ns ticks, to the minute: offsets are whole minutes.
  const long long minutes = std::llround(static_cast<double>(ticks(localFile) - ticks(now)) / 6e8);
  return {local.wYear,   local.wMonth,  local.wDay,          local.wHour,
          local.wMinute, local.wSecond, local.wMilliseconds, static_cast<int>(minutes * 60)};
}

void exitNow(int status) {
  // TerminateProcess does not wait for the loader lock or other threads, so
  // nothing another thread holds can delay or change the exit status.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));
}

}  // namespace orbilet
