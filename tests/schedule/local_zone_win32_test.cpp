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
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "schedule/local_zone.h"
#include "schedule/local_zone_win32.h"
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
  const ZonePtr tzData = testing_support::tzDataZone(name);
  ASSERT_TRUE(tzData);
  const ZonePtr local = localZone();
  const sys_seconds end{std::chrono::sys_days{std::chrono::year{2031} / 1 / 1}};
  int changes = 0;
  for (sys_seconds t{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}}; t < end;) {
    const ZonePeriod want = tzData->periodAt(t);
    const ZonePeriod got = local->periodAt(t);
    ASSERT_EQ(got.offset, want.offset) << testing_support::localText(t, *tzData);
    ASSERT_EQ(std::min(got.end, end), std::min(want.end, end))
        << "change after " << testing_support::localText(t, *tzData);
    t = want.end;
    ++changes;
  }
  EXPECT_EQ(changes, 15);  // 2 a year, and the period running into 2031

  std::vector<testing_support::ActivationCase> cases;
  for (const auto& c : testing_support::newYorkAndBerlinCases()) {
    if (std::string(c.zone) == name) cases.push_back(c);
  }
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) testing_support::expectActivations(c, *local);
  for (const auto& c : testing_support::newYorkAndBerlinCounts()) {
    if (std::string(c.zone) != name) continue;
    EXPECT_EQ(testing_support::countActivations("0 * * * *", *local, c.dayStart.instant(), c.nextDayStart.instant()),
              c.count);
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
  const long compared = testing_support::compareWithSystem(name, *localZone(), 1000, 20261215, from, to);
  std::printf("%ld activations compared in %s\n", compared, name);
  EXPECT_GE(compared, 1000);
}

// A reading of Central European time as Windows gives it: the key, an hour
// ahead, daylight time from the last Sunday of March at 02:00 to the last
// Sunday of October at 03:00, and the same rules for both years read.
WindowsZoneSetting centralEurope() {
  WindowsZoneSetting s;
  std::wcscpy(s.dynamic.TimeZoneKeyName, L"W. Europe Standard Time");
  std::wcscpy(s.dynamic.StandardName, L"W. Europe Standard Time");
  std::wcscpy(s.dynamic.DaylightName, L"W. Europe Daylight Time");
  s.dynamic.Bias = -60;
  s.dynamic.DaylightBias = -60;
  s.dynamic.StandardDate = SYSTEMTIME{0, 10, 0, 5, 3, 0, 0, 0};
  s.dynamic.DaylightDate = SYSTEMTIME{0, 3, 0, 5, 2, 0, 0, 0};
  s.firstYear = 2026;
  for (std::size_t i = 0; i < 2; ++i) {
    s.years[i].Bias = -60;
    s.years[i].DaylightBias = -60;
    s.years[i].StandardDate = s.dynamic.StandardDate;
    s.years[i].DaylightDate = s.dynamic.DaylightDate;
    s.yearRead[i] = true;
  }
  return s;
}

// Another zone set, or new rules for it, is a change; what follows the
// user's language, or lies past the end of the key's name, is not. The
// biases and dates of the zone set count only when a year's rules could not
// be read: otherwise they are the year's rules over again, moved on by the
// system when a year begins.
TEST(WindowsZoneSetting, AChangeIsTheKeyOrTheRulesNotTheDisplayNames) {
  struct Case {
    const char* what;
    std::function<void(WindowsZoneSetting&)> change;
    bool sameWhenAllRead;
    bool sameWhenAYearIsUnread;
  } cases[] = {
      {"nothing", [](WindowsZoneSetting&) {}, true, true},
      {"standard name", [](WindowsZoneSetting& s) { std::wcscpy(s.dynamic.StandardName, L"Mitteleuropaeische Zeit"); },
       true, true},
      {"daylight name", [](WindowsZoneSetting& s) { s.dynamic.DaylightName[0] = L'X'; }, true, true},
      {"bytes after the key's end", [](WindowsZoneSetting& s) { s.dynamic.TimeZoneKeyName[100] = L'x'; }, true, true},
      {"key", [](WindowsZoneSetting& s) { std::wcscpy(s.dynamic.TimeZoneKeyName, L"GMT Standard Time"); }, false,
       false},
      {"dynamic daylight time", [](WindowsZoneSetting& s) { s.dynamic.DynamicDaylightTimeDisabled = TRUE; }, false,
       false},
      {"this year's bias", [](WindowsZoneSetting& s) { s.years[0].Bias = -120; }, false, false},
      {"this year without daylight time", [](WindowsZoneSetting& s) { s.years[0].DaylightDate.wMonth = 0; }, false,
       false},
      {"the years read", [](WindowsZoneSetting& s) { s.firstYear = 2027; }, false, false},
      {"bias", [](WindowsZoneSetting& s) { s.dynamic.Bias = 0; }, true, false},
      {"standard bias", [](WindowsZoneSetting& s) { s.dynamic.StandardBias = -30; }, true, false},
      {"daylight bias", [](WindowsZoneSetting& s) { s.dynamic.DaylightBias = -30; }, true, false},
      {"end of daylight time", [](WindowsZoneSetting& s) { s.dynamic.StandardDate.wDay = 4; }, true, false},
      {"start of daylight time", [](WindowsZoneSetting& s) { s.dynamic.DaylightDate.wHour = 1; }, true, false},
  };
  for (bool allRead : {true, false}) {
    WindowsZoneSetting base = centralEurope();
    base.yearRead[1] = allRead;
    for (const Case& c : cases) {
      WindowsZoneSetting changed = base;
      c.change(changed);
      const bool same = allRead ? c.sameWhenAllRead : c.sameWhenAYearIsUnread;
      EXPECT_EQ(sameZoneSetting(base, changed), same) << c.what << (allRead ? "" : ", a year unread");
      EXPECT_EQ(sameZoneSetting(changed, base), same) << c.what << (allRead ? "" : ", a year unread");
    }
  }
  // A year read in one reading and not in the other differs; the rules of a
  // year that neither could read are not compared.
  WindowsZoneSetting a = centralEurope(), b = centralEurope();
  b.yearRead[1] = false;
  EXPECT_FALSE(sameZoneSetting(a, b));
  a.yearRead[1] = false;
  b.years[1].Bias = 300;
  EXPECT_TRUE(sameZoneSetting(a, b));
}

// The system's own setting, read twice, is the same; the probe gives the
// zone at its first look and nothing while the setting stays.
TEST(WindowsZoneSetting, TheSystemsSettingReadsTheSameTwice) {
  const std::optional<WindowsZoneSetting> first = readZoneSetting(2026);
  const std::optional<WindowsZoneSetting> second = readZoneSetting(2026);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(sameZoneSetting(*first, *second));
  ZoneProbe probe = localZoneProbe();
  ASSERT_TRUE(probe());
  EXPECT_FALSE(probe());
}

}  // namespace
}  // namespace orbilet
