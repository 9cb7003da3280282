#include <windows.h>

#include <cstdlib>
#include <map>

#include "tests/schedule/os_time.h"

namespace orbilet::testing_support {
namespace {

// FILETIME counts 100 ns from 1601-01-01; 1970 is 11644473600 s later.
constexpr std::int64_t epochDifference = 11644473600LL;

FILETIME toFileTime(std::int64_t seconds) {
  const auto ticks = static_cast<std::uint64_t>((seconds + epochDifference) * 10000000LL);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

std::int64_t toSeconds(const SYSTEMTIME& st) {
  FILETIME ft{};
  SystemTimeToFileTime(&st, &ft);
  const std::uint64_t ticks = (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10000000ULL) - epochDifference;
}

OsFields fromSystemTime(const SYSTEMTIME& st, long offset) {
  return OsFields{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wDayOfWeek, offset};
}

DYNAMIC_TIME_ZONE_INFORMATION& machineZone() {
  static DYNAMIC_TIME_ZONE_INFORMATION info = [] {
    DYNAMIC_TIME_ZONE_INFORMATION i{};
    GetDynamicTimeZoneInformation(&i);
    return i;
  }();
  return info;
}

}  // namespace

bool osReadsAnyZone() { return false; }

void releaseOsZone() {}

bool useOsZone(const std::string& name) {
  // Wine takes the zone of the process from TZ; another zone cannot be chosen.
  const char* tz = std::getenv("TZ");
  return tz != nullptr && name == tz;
}

OsFields osUtc(std::int64_t seconds) {
  const FILETIME ft = toFileTime(seconds);
  SYSTEMTIME st{};
  FileTimeToSystemTime(&ft, &st);
  return fromSystemTime(st, 0);
}

OsFields osLocal(std::int64_t seconds) {
  const FILETIME ft = toFileTime(seconds);
  SYSTEMTIME utc{};
  FileTimeToSystemTime(&ft, &utc);
  // The rules of the zone for the year, as Windows gives them, applied by
  // Windows itself (Wine has no SystemTimeToTzSpecificLocalTimeEx).
  static std::map<int, TIME_ZONE_INFORMATION> years;
  auto found = years.find(utc.wYear);
  if (found == years.end()) {
    TIME_ZONE_INFORMATION rules{};
    GetTimeZoneInformationForYear(utc.wYear, &machineZone(), &rules);
    found = years.emplace(utc.wYear, rules).first;
  }
  SYSTEMTIME local{};
  SystemTimeToTzSpecificLocalTime(&found->second, &utc, &local);
  // The weekday of the local date, from the system's own calendar.
  const std::int64_t localSeconds = toSeconds(local);
  const FILETIME localFt = toFileTime(localSeconds);
  SYSTEMTIME withWeekday{};
  FileTimeToSystemTime(&localFt, &withWeekday);
  return fromSystemTime(withWeekday, static_cast<long>(localSeconds - seconds));
}

}  // namespace orbilet::testing_support
