// The local zone from Windows' settings, under TZ=America/New_York and
// TZ=Europe/Berlin: the offsets and changes of the tz data from 2024 to 2030,
// and the same activations as natively. Wine takes its zone from TZ in the
// host environment of each process it starts (a TZ in the Windows environment
// of a child does not reach it), so CTest runs this test once per zone with
// TZ and ORBILET_TEST_ZONE set; without them it is skipped.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "schedule/time_zone.h"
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

}  // namespace
}  // namespace orbilet
