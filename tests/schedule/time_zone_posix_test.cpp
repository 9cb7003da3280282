// The zones read from tz data give the C library's offsets, instant by instant.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "schedule/local_zone.h"
#include "schedule/time_zone.h"
#include "schedule/tz_file.h"
#include "schedule/tz_rule.h"
#include "tests/schedule/zone_testing.h"

namespace orbilet {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_seconds;

// Sets TZ while the object lives. The environment and the C library's zone belong to the whole
// process, so nested settings must end in reverse order and no other thread may depend on them
// meanwhile.
class TzSetting {
 public:
  explicit TzSetting(const char* value) {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    ::setenv("TZ", value, 1);
    ::tzset();
  }
  ~TzSetting() {
    if (hadOld_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Keeps an unset TZ apart from an empty one: unset means the machine's own zone, empty means
  // UTC.
  bool hadOld_ = false;
  std::string old_;
};

// Every period holds its instant, has the C library's offset at the instant
// and at both ends, and changes offset at its end.
void expectLikeCLibrary(const TimeZone& zone, const char* tz, long long from, long long to, long long step) {
  // localtime_r need not look at TZ itself, so the setting, with its tzset, has to come before the
  // first libcOffset call and last through the loop.
  TzSetting setting(tz);
  auto libcOffset = [](long long t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm fields{};
    ::localtime_r(&tt, &fields);
    return fields.tm_gmtoff;
  };
  int failures = 0;
  for (long long t = from; t < to && failures < 5; t += step) {
    const ZonePeriod p = zone.periodAt(sys_seconds(std::chrono::seconds(t)));
    const long long b = p.begin.time_since_epoch().count();
    const long long e = p.end.time_since_epoch().count();
    bool ok = b <= t && t < e && p.offset.count() == libcOffset(t);
    // Ends outside the range are not compared. Inside it, the offset just beyond each end must
    // differ, so a change of abbreviation alone must not split a period.
    if (b > from) ok = ok && libcOffset(b) == p.offset.count() && libcOffset(b - 1) != p.offset.count();
    if (e < to) ok = ok && libcOffset(e - 1) == p.offset.count() && libcOffset(e) != p.offset.count();
    if (!ok) {
      ++failures;
      ADD_FAILURE() << tz << " at " << testing_support::localText(sys_seconds(std::chrono::seconds(t)), zone)
                    << ": offset " << p.offset.count() << " over [" << b << ", " << e << "), C library "
                    << libcOffset(t);
    }
  }
}

constexpr long long year1900 = -2208988800LL;
constexpr long long year2008 = 1199145600LL;
constexpr long long year2200 = 7258118400LL;

TEST(TzFile, OffsetsAndChangesLikeTheCLibrary) {
  // Past 2037 the rule string at the end of the file takes over.
  for (const char* name :
       {"America/New_York", "Europe/Berlin", "America/Sao_Paulo", "Asia/Beirut", "Australia/Lord_Howe", "Pacific/Apia",
        "Europe/Moscow", "Africa/Casablanca", "America/Santiago", "Asia/Kolkata", "Europe/Dublin", "UTC"}) {
    auto zone = testing_support::tzDataZone(name);
    ASSERT_TRUE(zone);
    // The step of 53 h 7 min 17 s is no whole number of days or hours, so the samples, about
    // 49,500 in all, drift through the times of day. A period shorter than the step can be passed
    // over.
    expectLikeCLibrary(*zone, name, year1900, year2200, 53 * 3600 + 7 * 60 + 17);
  }
}

TEST(ZoneRule, OffsetsAndChangesLikeTheCLibrary) {
  // Offsets here count westward: EST5 is -5 h, CET-1 is +1 h. Change times may leave their day:
  // M3.4.4/26 is 02:00 on the day after March's fourth Thursday. J60 is 1 March in every year,
  // while a bare 59 counts from zero and falls on 29 February in leap years.
  for (const char* rule :
       {"EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3", "AEST-10AEDT,M10.1.0,M4.1.0/3", "<+0330>-3:30",
        "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", "XXX3YYY,J60/1,J300", "XXX-2YYY-3:30,59/2,280/4",
        "IST-2IDT,M3.4.4/26,M10.5.0", "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45"}) {
    auto zone = parseZoneRule(rule, rule);
    ASSERT_TRUE(zone.ok()) << rule;
    // The C library applies rule strings from 1970 on only.
    expectLikeCLibrary(**zone, rule, year2008, year2200, 47 * 3600 + 11 * 60 + 3);
  }
}

TEST(ZoneRule, DaylightTimeAllYearAndByDefault) {
  // Daylight time ends on 31 December at 25:00 daylight time, which is 00:00 standard time on 1
  // January, the very instant the next year's begins. No gap is left, so the offset stays -4 h.
  auto zone = parseZoneRule("EST5EDT,0/0,J365/25", "all year");
  ASSERT_TRUE(zone.ok());
  for (auto t : {testing_support::at(2030, 1, 1, 0, 0, 0, -4h), testing_support::at(2030, 12, 31, 23, 59, 59, -4h),
                 testing_support::at(2031, 7, 1, 0, 0, 0, -4h)}) {
    EXPECT_EQ((*zone)->periodAt(std::chrono::floor<std::chrono::seconds>(t)).offset, -4h);
  }
  // Without dates, the changes are those of the United States since 2007.
  auto byDefault = parseZoneRule("XXX5YYY", "default");
  // With the offset left out, daylight time is one hour ahead, so XXX5YYY means YYY4, and the
  // changes come at 02:00.
  auto spelledOut = parseZoneRule("XXX5YYY4,M3.2.0/2,M11.1.0/2:00:00", "spelled out");
  ASSERT_TRUE(byDefault.ok() && spelledOut.ok());
  for (long long t = year2008; t < year2200; t += 86400 * 11 + 3607) {
    const auto at = sys_seconds(std::chrono::seconds(t));
    const ZonePeriod a = (*byDefault)->periodAt(at);
    const ZonePeriod b = (*spelledOut)->periodAt(at);
    ASSERT_TRUE(a.offset == b.offset && a.begin == b.begin && a.end == b.end) << t;
  }
}

TEST(ZoneRule, RefusesMalformedRules) {
  // Limits met here: a name has at least three letters, an offset at most 24 hours, a change time
  // at most 167; weeks run from 1 to 5, weekdays from 0 to 6, J days from 1. Nothing may follow
  // the rule, not even a space.
  for (const char* rule :
       {"", "EST", "5", "ES5", "EST5EDT,M13.1.0,M11.1.0", "EST5EDT,M3.2.0", "EST5EDT,M3.6.0,M11.1.0",
        "EST5EDT,M3.2.7,M11.1.0", "EST25", "<EST5", "EST5EDT,J0,J100", "EST5 ", "EST5EDT,M3.2.0/168,J5"}) {
    auto zone = parseZoneRule(rule, rule);
    ASSERT_FALSE(zone.ok()) << rule;
    EXPECT_EQ(zone.error().text(), std::string("bad time zone rule ") + rule);
  }
}

TEST(TzFile, RefusesMalformedFiles) {
  std::ifstream in("/usr/share/zoneinfo/Europe/Berlin", std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  const std::string good = all.str();
  ASSERT_TRUE(parseTzFile(good, "Europe/Berlin").ok());
  // Even one missing byte counts: it is the newline that closes the rule string at the file's end.
  const std::string bad[] = {"",
                             "TZif",
                             good.substr(0, 44),
                             good.substr(0, good.size() / 2),
                             good.substr(0, good.size() - 1),
                             "TZjf" + good.substr(4)};
  for (const auto& bytes : bad) {
    auto zone = parseTzFile(bytes, "x");
    ASSERT_FALSE(zone.ok()) << bytes.size();
    EXPECT_EQ(zone.error().text(), "bad time zone file x");
  }
}

TEST(LocalZone, FollowsTz) {
  // January is summer in the rule string's zone, hence 11 h there and 10 h in July. An empty or
  // unknown TZ gives UTC.
  struct Case {
    const char* tz;
    long long offsetInJanuary;
    long long offsetInJuly;
  } cases[] = {
      {"America/New_York", -5 * 3600, -4 * 3600},
      {":Europe/Berlin", 3600, 7200},
      {"/usr/share/zoneinfo/Asia/Kolkata", 19800, 19800},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 11 * 3600, 10 * 3600},
      {"", 0, 0},
      {"No/Such/Zone", 0, 0},
  };
  for (const auto& c : cases) {
    TzSetting setting(c.tz);
    // The probe is made after TZ is set, and its first call must give a zone, as the result is
    // dereferenced unchecked.
    const ZonePtr zone = *localZoneProbe()();
    EXPECT_EQ(zone->periodAt(sys_seconds(1736942400s)).offset.count(), c.offsetInJanuary) << c.tz;  // 2025-01-15
    EXPECT_EQ(zone->periodAt(sys_seconds(1752537600s)).offset.count(), c.offsetInJuly) << c.tz;     // 2025-07-15
  }
}

// The probe of the machine's zone with TZ naming a file: a look reads the
// file again only when it was replaced or written, and gives a zone only when
// its contents changed. A file that is missing or broken for a while (being
// replaced) leaves the zone as it was.
TEST(LocalZoneProbe, FollowsTheFileThatTzNames) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("orbilet-zone-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "zone";
  auto put = [&](const std::string& bytes) {
    const fs::path next = dir / "zone.new";
    // The temporary stream closes at the end of this statement, so the bytes are complete before
    // the rename puts them in place in one step.
    std::ofstream(next, std::ios::binary) << bytes;
    fs::rename(next, file);
  };
  auto zoneData = [](const char* name) {
    std::ifstream in(std::string("/usr/share/zoneinfo/") + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string berlin = zoneData("Europe/Berlin");
  const std::string london = zoneData("Europe/London");
  ASSERT_FALSE(berlin.empty() || london.empty());
  put(berlin);
  TzSetting setting(file.c_str());
  ZoneProbe probe = localZoneProbe();
  const sys_seconds january(1736942400s);  // 2025-01-15
  auto offsetOf = [&](const std::optional<ZonePtr>& zone) { return (*zone)->periodAt(january).offset.count(); };

  std::optional<ZonePtr> first = probe();
  ASSERT_TRUE(first);
  EXPECT_EQ(offsetOf(first), 3600);
  EXPECT_EQ((*first)->name(), file.string() + " (CET/CEST)");
  EXPECT_FALSE(probe());
  put(berlin);  // the same rules in a new file
  EXPECT_FALSE(probe());
  put(london);
  std::optional<ZonePtr> changed = probe();
  ASSERT_TRUE(changed);
  EXPECT_EQ(offsetOf(changed), 0);
  EXPECT_EQ((*changed)->name(), file.string() + " (GMT/BST)");
  EXPECT_FALSE(probe());
  fs::remove(file);
  EXPECT_FALSE(probe());
  // Thirty bytes do not even fill the 44-byte header. The second look at the same broken file must
  // give nothing either.
  put(london.substr(0, 30));
  EXPECT_FALSE(probe());
  EXPECT_FALSE(probe());
  {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << berlin;  // written in place
  }
  // London's was the last zone given, and the missing and broken files did not change that, so
  // Berlin's contents count as a change.
  std::optional<ZonePtr> back = probe();
  ASSERT_TRUE(back);
  EXPECT_EQ(offsetOf(back), 3600);
  fs::remove_all(dir);
}

// A rule string in TZ names no file: its zone never changes.
TEST(LocalZoneProbe, ARuleStringNeverChanges) {
  TzSetting setting("EST5EDT4,M3.2.0,M11.1.0");
  ZoneProbe probe = localZoneProbe();
  ASSERT_TRUE(probe());
  EXPECT_FALSE(probe());
}

TEST(LookupZone, ReadsTheZoneDatabase) {
  // The description keeps the name asked for, even for an alias such as US/Eastern, and adds one
  // abbreviation where there is no daylight time. Etc/GMT+5 lies five hours behind UTC.
  const std::pair<const char*, const char*> names[] = {{"America/New_York", "America/New_York (EST/EDT)"},
                                                       {"Europe/Berlin", "Europe/Berlin (CET/CEST)"},
                                                       {"Etc/GMT+5", "Etc/GMT+5 (-05)"},
                                                       {"US/Eastern", "US/Eastern (EST/EDT)"}};
  for (const auto& [name, description] : names) {
    auto zone = lookupZone(name);
    ASSERT_TRUE(zone.ok()) << name;
    EXPECT_EQ((*zone)->name(), description);
    TzSetting setting(name);
    std::time_t t = 1752537600;
    std::tm fields{};
    ::localtime_r(&t, &fields);
    EXPECT_EQ((*zone)->periodAt(sys_seconds(1752537600s)).offset.count(), fields.tm_gmtoff) << name;
  }
}

}  // namespace
}  // namespace orbilet
