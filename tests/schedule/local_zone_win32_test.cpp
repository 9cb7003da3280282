// The local zone from Windows' settings, under TZ=America/New_York and
// TZ=Europe/Berlin: the offsets and changes of the tz data from 2024 to 2030,
// and the same activations as natively; and in every zone Wine maps from TZ,
// the activations Windows' own reading of local time gives. Wine takes its zone from TZ in the
// host environment of each process it starts (a TZ in the Windows environment
// of a child does not reach it), so CTest runs this test once per zone with
// TZ and ORBILET_TEST_ZONE set; without them it is skipped.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "schedule/time_zone.h"
#include "tests/schedule/activation_oracle.h"
#include "tests/schedule/activation_testing.h"
#include "tests/schedule/zone_testing.h"

namespace orbilet {
namespace {

using std::chrono::sys_seconds;

constexpr char zoneVariable[] = "ORBILET_TEST_ZONE";

TEST(LocalZone, SameAsTzDataUnderTz) {
  const char* name = std::getenv(zoneVariable);
  if (name == nullptr) GTEST_SKIP() << "needs TZ and ORBILET_TEST_ZONE";
  const ZonePtr tzData = testing::tzDataZone(name);
  ASSERT_TRUE(tzData);
  const ZonePtr local = localZone();
  const sys_seconds end{std::chrono::sys_days{std::chrono::year{2031} / 1 / 1}};
  int changes = 0;
  for (sys_seconds t{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}}; t < end;) {
    const ZonePeriod want = tzData->periodAt(t);
    const ZonePeriod got = local->periodAt(t);
    ASSERT_EQ(got.offset, want.offset) << testing::localText(t, *tzData);
    ASSERT_EQ(std::min(got.end, end), std::min(want.end, end)) << "change after " << testing::localText(t, *tzData);
    t = want.end;
    ++changes;
  }
  EXPECT_EQ(changes, 15);  // 2 a year, and the period running into 2031

  std::vector<testing::ActivationCase> cases;
  for (const auto& c : testing::newYorkAndBerlinCases()) {
    if (std::string(c.zone) == name) cases.push_back(c);
  }
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) testing::expectActivations(c, *local);
  for (const auto& c : testing::newYorkAndBerlinCounts()) {
    if (std::string(c.zone) != name) continue;
    EXPECT_EQ(testing::countActivations("0 * * * *", *local, c.dayStart.instant(), c.nextDayStart.instant()), c.count);
  }
}

// Random schedules from random references from 2000 to 2040 in the local
// zone: exactly the instants Windows reads as matching local times
// (SystemTimeToTzSpecificLocalTime with the zone's rules for each year).
TEST(LocalZone, SameAsTheSystemReads) {
  const char* name = std::getenv(zoneVariable);
  if (name == nullptr) GTEST_SKIP() << "needs TZ and ORBILET_TEST_ZONE";
  using std::chrono::sys_days;
  const sys_seconds from{sys_days{std::chrono::year{2000} / 1 / 1}};
  const sys_seconds to{sys_days{std::chrono::year{2040} / 1 / 1}};
  const long compared = testing::compareWithSystem(name, *localZone(), 1000, 20261215, from, to);
  std::printf("%ld activations compared in %s\n", compared, name);
  EXPECT_GE(compared, 1000);
}

}  // namespace
}  // namespace orbilet
