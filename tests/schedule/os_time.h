#pragma once
// The operating system's own reading of universal and local time, as the
// independent side of the activation tests: the C library natively, the
// Windows time-zone API on Windows. Nothing here shares code with the zone
// layer or the search.

#include <cstdint>
#include <string>

namespace orbilet::testing_support {

// A date and time with its weekday (0 = Sunday) and, for local readings, the
// offset from universal time in seconds.
struct OsFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, weekday = 0;
  long offset = 0;
};

// Whether osLocal can read any zone by name (natively), or only the zone the
// process was started in (Windows).
bool osReadsAnyZone();

// Makes `name` the zone of osLocal. Natively any tz name (through TZ); on
// Windows only the machine's own zone, which must be the one named (the
// process's zone comes from outside). False when the zone cannot be used.
bool useOsZone(const std::string& name);

// Gives the process back the zone it had before the first useOsZone.
void releaseOsZone();

// The universal and the local date and time of a count of seconds since
// 1970-01-01 00:00 UTC.
OsFields osUtc(std::int64_t seconds);
OsFields osLocal(std::int64_t seconds);

}  // namespace orbilet::testing_support
