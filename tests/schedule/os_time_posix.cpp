/*
 * Reads time through the C library, choosing the local zone by setting TZ for the whole process.
 * useOsZone must precede osLocal, and releaseOsZone restores the earlier TZ.
 */
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "tests/schedule/os_time.h"

namespace orbilet::testing_support {
namespace {

// std::tm counts years from 1900 and months from 0, so 125 and 2 become 2025 and 3.
OsFields fromTm(const std::tm& tm, long offset) {
  return OsFields{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday, offset};
}

// TZ as it was before the first useOsZone: unset, or its value.
std::optional<std::optional<std::string>> savedTz;

}  // namespace

bool osReadsAnyZone() { return true; }

bool useOsZone(const std::string& name) {
  // Later switches skip this, or they would save a test zone as the original.
  if (!savedTz) {
    const char* tz = std::getenv("TZ");
    savedTz.emplace(tz ? std::optional<std::string>(tz) : std::nullopt);
  }
  if (::setenv("TZ", name.c_str(), 1) != 0) return false;
  ::tzset();
  return true;
}

void releaseOsZone() {
  if (!savedTz) return;
  if (*savedTz) {
    ::setenv("TZ", (*savedTz)->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // Emptied so that the next useOsZone saves afresh.
  savedTz.reset();
}

OsFields osUtc(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fromTm(tm, 0);
}

OsFields osLocal(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fromTm(tm, tm.tm_gmtoff);
}

}  // namespace orbilet::testing_support
