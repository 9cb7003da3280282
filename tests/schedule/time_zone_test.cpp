/*
 * Checks which names a zone lookup refuses, what the empty name, UTC and Local give, and that a
 * fixed zone is a single period over the whole range of time.
 */
#include "schedule/time_zone.h"

#include <gtest/gtest.h>

#include <string>

#include "schedule/tz_file.h"
#include "tests/schedule/zone_testing.h"

namespace orbilet {
namespace {

using namespace std::chrono_literals;
using testing_support::at;

TEST(LookupZone, RefusesNamesThatCouldSteerAPath) {
  // Case counts, so utc is refused though UTC is known. Etc is a directory of the zone database,
  // zone.tab a table in it, and CON and NUL are device names on Windows.
  const char* const refused[] = {
      "../etc/passwd", "America/../../etc/passwd",
      "a..b",          "/etc/localtime",
      "\\x",           "C:\\x",
      "C:x",           "America/New York",
      "zone.tab",      "Europe/Berlin\n",
      "Etc",           "CON",
      "NUL",           "No/Such_Zone",
      "utc",
  };
  for (const char* name : refused) {
    auto zone = lookupZone(name);
    ASSERT_FALSE(zone.ok()) << name;
    EXPECT_EQ(zone.error().text(), std::string("unknown time zone ") + name);
  }
}

TEST(LookupZone, SpecialNames) {
  for (const char* name : {"", "UTC"}) {
    auto zone = lookupZone(name);
    ASSERT_TRUE(zone.ok()) << name;
    EXPECT_EQ((*zone)->periodAt(std::chrono::sys_seconds(0s)).offset, 0s);
    EXPECT_EQ((*zone)->name(), "UTC");
  }
  auto local = lookupZone("Local");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(*local, localZone());
}

TEST(FixedZone, OneOffsetForEver) {
  auto zone = fixedZone(-5h - 30min, "fixed");
  // At the largest instant the period's end equals the instant itself, so there the end does not
  // lie after it.
  for (auto t : {std::chrono::sys_seconds::min(), std::chrono::sys_seconds(0s), std::chrono::sys_seconds::max()}) {
    const ZonePeriod period = zone->periodAt(t);
    EXPECT_EQ(period.offset, -5h - 30min);
    EXPECT_EQ(period.begin, std::chrono::sys_seconds::min());
    EXPECT_EQ(period.end, std::chrono::sys_seconds::max());
  }
}

}  // namespace
}  // namespace orbilet
