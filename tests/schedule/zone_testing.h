#pragma once
// Zones for tests, built from the tz data on this machine (under Wine through
// drive Z:), and a readable local time for failure messages.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "schedule/time_zone.h"
#include "schedule/tz_file.h"

namespace orbilet::testing_support {

// The zone `name` from the tz files; a failed test when it cannot be read.
inline ZonePtr tzDataZone(const std::string& name) {
  std::string dirs[] = {std::getenv("TZDIR") ? std::getenv("TZDIR") : "", "/usr/share/zoneinfo",
                        "Z:/usr/share/zoneinfo"};
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    std::ifstream in(dir + "/" + name, std::ios::binary);
    if (!in) continue;
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto zone = parseTzFile(bytes.str(), name);
    if (zone) return *zone;
    ADD_FAILURE() << zone.error().text();
    return nullptr;
  }
  ADD_FAILURE() << "no tz data for " << name;
  return nullptr;
}

// The zone `name` from the tz files, or universal time for "UTC", read once
// per test program and kept.
inline const TimeZone& zoneNamed(const std::string& name) {
  static std::map<std::string, ZonePtr> zones;
  ZonePtr& zone = zones[name];
  if (!zone) zone = name == "UTC" ? utcZone() : tzDataZone(name);
  return *zone;
}

// The instant of a local time, taken at the offset given: "2025-03-09 03:00"
// at -4h. Exact, so tests say which side of a change they mean.
inline Instant at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::chrono::seconds offset) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi) + seconds(s) - offset;
}

// "2025-03-09 03:00:00 -04:00 Sun (America/New_York)".
inline std::string localText(Instant t, const TimeZone& zone) {
  using namespace std::chrono;
  static const char* const names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const auto whole = floor<seconds>(t);
  const long long off = zone.periodAt(whole).offset.count();
  const auto local = whole + seconds(off);
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const long long secs = (local - day).count();
  const long long absOff = off < 0 ? -off : off;
  char text[160];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld", int(date.year()),
                        unsigned(date.month()), unsigned(date.day()), secs / 3600, secs / 60 % 60, secs % 60);
  if (t != whole) n += std::snprintf(text + n, sizeof text - n, ".%09lld", (long long)(t - whole).count());
  n += std::snprintf(text + n, sizeof text - n, " %c%02lld:%02lld", off < 0 ? '-' : '+', absOff / 3600,
                     absOff / 60 % 60);
  if (absOff % 60 != 0) n += std::snprintf(text + n, sizeof text - n, ":%02lld", absOff % 60);
  std::snprintf(text + n, sizeof text - n, " %s (%s)", names[weekday{day}.c_encoding()], zone.name().c_str());
  return text;
}

}  // namespace orbilet::testing_support
