// The local zone from Windows' own time-zone settings: the zone set in the
// system (GetDynamicTimeZoneInformation) with the rules of each year
// (GetTimeZoneInformationForYear), so that it follows dynamic daylight time.
// A change of the setting (another zone set, or new rules for it brought by
// an update) is seen at the next look of the probe.
// Windows keeps no zone database addressable by the names a schedule can
// hold (its zone keys are names with spaces), so named lookups other than
// "UTC" and "Local" find nothing, and nothing is ever opened by such a name.

#include <windows.h>

#include <chrono>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "schedule/local_zone.h"
#include "schedule/local_zone_win32.h"
#include "schedule/year_rules.h"

namespace orbilet {
namespace {

using std::chrono::sys_seconds;

// The date of a change in the portable form.
WindowsRuleDate ruleDate(const SYSTEMTIME& t) {
  return WindowsRuleDate{t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

class WindowsZone final : public TimeZone {
 public:
  explicit WindowsZone(const DYNAMIC_TIME_ZONE_INFORMATION& info) : info_(info) {}

  ZonePeriod periodAt(sys_seconds at) const override {
    return periodFromYearRules([this](int year) { return rulesFor(year); }, at);
  }

  // The zone's key ("W. Europe Standard Time"), or its standard time's name
  // when the system gives no key.
  std::string name() const override {
    const WCHAR* text = info_.TimeZoneKeyName[0] != 0 ? info_.TimeZoneKeyName : info_.StandardName;
    const int length = static_cast<int>(wcsnlen(text, 128));
    if (length == 0) return "Local";
    std::string out(static_cast<std::size_t>(length) * 3, '\0');
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out.empty() ? "Local" : out;
  }

 private:
  // Each year's rules are asked of the system once.
  YearRules rulesFor(int year) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto found = years_.find(year);
    if (found != years_.end()) return found->second;
    TIME_ZONE_INFORMATION tzi{};
    DYNAMIC_TIME_ZONE_INFORMATION dynamic = info_;
    if (year < 1601 || year > 30827 || !GetTimeZoneInformationForYear(static_cast<USHORT>(year), &dynamic, &tzi)) {
      tzi.Bias = info_.Bias;
      tzi.StandardBias = info_.StandardBias;
      tzi.DaylightBias = info_.DaylightBias;
      tzi.StandardDate = info_.StandardDate;
      tzi.DaylightDate = info_.DaylightDate;
    }
    const YearRules r =
        yearRulesFromWindows(year, WindowsZoneRules{tzi.Bias, tzi.StandardBias, tzi.DaylightBias,
                                                    ruleDate(tzi.StandardDate), ruleDate(tzi.DaylightDate)});
    years_.emplace(year, r);
    return r;
  }

  DYNAMIC_TIME_ZONE_INFORMATION info_;
  mutable Mutex mu_;
  mutable std::map<int, YearRules> years_ GUARDED_BY(mu_);
};

bool sameTime(const SYSTEMTIME& a, const SYSTEMTIME& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool sameRules(const TIME_ZONE_INFORMATION& a, const TIME_ZONE_INFORMATION& b) {
  return a.Bias == b.Bias && a.StandardBias == b.StandardBias && a.DaylightBias == b.DaylightBias &&
         sameTime(a.StandardDate, b.StandardDate) && sameTime(a.DaylightDate, b.DaylightDate);
}

int currentYear() {
  SYSTEMTIME now{};
  GetSystemTime(&now);
  return now.wYear;
}

// Follows the setting: a zone object is made for each setting seen, so that
// the rules it keeps per year are dropped with the setting they came from.
class WindowsZoneProbe {
 public:
  std::optional<ZonePtr> look() {
    if (!looked_) {
      looked_ = true;
      seen_ = readZoneSetting(currentYear());
      if (!seen_) return utcZone();
      return std::make_shared<WindowsZone>(seen_->dynamic);
    }
    // Compared year for year with the last reading, then moved on quietly
    // when a new year has begun.
    std::optional<WindowsZoneSetting> now = readZoneSetting(seen_ ? seen_->firstYear : currentYear());
    if (!now) return std::nullopt;
    if (seen_ && sameZoneSetting(*seen_, *now)) {
      if (const int year = currentYear(); year != seen_->firstYear) {
        if (std::optional<WindowsZoneSetting> moved = readZoneSetting(year)) seen_ = moved;
      }
      return std::nullopt;
    }
    seen_ = now;
    return std::make_shared<WindowsZone>(now->dynamic);
  }

 private:
  bool looked_ = false;
  std::optional<WindowsZoneSetting> seen_;
};

}  // namespace

std::optional<WindowsZoneSetting> readZoneSetting(int firstYear) {
  WindowsZoneSetting setting;
  if (GetDynamicTimeZoneInformation(&setting.dynamic) == TIME_ZONE_ID_INVALID) return std::nullopt;
  setting.firstYear = firstYear;
  for (std::size_t i = 0; i < setting.years.size(); ++i) {
    const int year = firstYear + static_cast<int>(i);
    DYNAMIC_TIME_ZONE_INFORMATION dynamic = setting.dynamic;
    setting.yearRead[i] = year >= 1601 && year <= 30827 &&
                          GetTimeZoneInformationForYear(static_cast<USHORT>(year), &dynamic, &setting.years[i]);
  }
  return setting;
}

bool sameZoneSetting(const WindowsZoneSetting& a, const WindowsZoneSetting& b) {
  const DYNAMIC_TIME_ZONE_INFORMATION& x = a.dynamic;
  const DYNAMIC_TIME_ZONE_INFORMATION& y = b.dynamic;
  constexpr std::size_t keyLength = sizeof x.TimeZoneKeyName / sizeof x.TimeZoneKeyName[0];
  if ((x.DynamicDaylightTimeDisabled != 0) != (y.DynamicDaylightTimeDisabled != 0) ||
      std::wcsncmp(x.TimeZoneKeyName, y.TimeZoneKeyName, keyLength) != 0 || a.firstYear != b.firstYear) {
    return false;
  }
  bool allRead = true;
  for (std::size_t i = 0; i < a.years.size(); ++i) {
    if (a.yearRead[i] != b.yearRead[i]) return false;
    if (a.yearRead[i] && !sameRules(a.years[i], b.years[i])) return false;
    allRead = allRead && a.yearRead[i];
  }
  // The biases and dates of the zone set stand for a year whose own rules
  // cannot be read; otherwise those rules say it all, and the system moves
  // the dates on to a new year's rules at its start, which is no change.
  return allRead || (x.Bias == y.Bias && x.StandardBias == y.StandardBias && x.DaylightBias == y.DaylightBias &&
                     sameTime(x.StandardDate, y.StandardDate) && sameTime(x.DaylightDate, y.DaylightDate));
}

ZoneProbe localZoneProbe() {
  return [probe = std::make_shared<WindowsZoneProbe>()] { return probe->look(); };
}

Expected<ZonePtr> databaseZone(std::string_view name) { return Error("unknown time zone " + std::string(name)); }

}  // namespace orbilet
