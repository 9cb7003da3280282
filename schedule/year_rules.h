#pragma once
// Zones whose rules come a year at a time: in each year a standard offset
// and, maybe, daylight time from one local date and time to another. A TZ
// rule string gives the same rules every year; Windows gives a zone's rules
// year by year, in a form declared here too. Portable: the rules come in,
// nothing is asked of the system.

#include <chrono>
#include <cstdint>
#include <functional>

#include "schedule/time_zone.h"

namespace orbilet {

// The rules of one year. Local times are counted in seconds as though they
// were universal time: "2025-03-09 02:00" is the same count in every zone.
struct YearRules {
  std::chrono::seconds standard{0};  // local minus universal time in standard time
  bool hasDaylight = false;
  std::chrono::seconds daylight{0};        // the same in daylight time
  std::chrono::sys_seconds daylightStart;  // at this local standard time
  std::chrono::sys_seconds daylightEnd;    // at this local daylight time
};

// The period that holds `at` in a zone whose rules in year y are rulesOf(y),
// which is asked about the local year of `at` and a year or two around it.
//
// Each year begins, at its first local second, at the offset its own rules
// give there: daylight time when it starts later in the year than it ends
// (south of the equator), standard time otherwise; so a year whose rules
// differ from the last year's takes over at its start. Daylight time then
// starts and ends as the rules say. Of changes at one instant the last
// counts: a year's start, then its daylight time's start, then its end, and
// the earlier year's before the later's. A period begins and ends at changes
// of offset, or, where none lies between, at the first or last instant the
// rules of the years asked about name.
//
// For example, New York's rules for 2025, standard time -5h and daylight
// time -4h from 2025-03-09 02:00 to 2025-11-02 02:00 local time, give for
// 2025-07-01 12:00 UTC the period of -4h from 2025-03-09 07:00 UTC to
// 2025-11-02 06:00 UTC.
ZonePeriod periodFromYearRules(const std::function<YearRules(int year)>& rulesOf, std::chrono::sys_seconds at);

// Weekday `weekday` (0 = Sunday) of week `week` of a month, week 5 or more
// being its last: the second Sunday of March 2025 (3, 0, 2) is 2025-03-09.
std::chrono::sys_days weekdayOfMonth(int year, unsigned month, unsigned weekday, unsigned week);

// A date of a change as Windows writes it (SYSTEMTIME): a fixed date when
// `year` is set, else weekday `dayOfWeek` (0 = Sunday) of week `day` of
// `month`, week 5 being the last; month 0 for none. A change at the end of a
// day is written 23:59:59.999 and comes at the next whole second.
struct WindowsRuleDate {
  std::uint16_t year = 0, month = 0, dayOfWeek = 0, day = 0, hour = 0, minute = 0, second = 0, milliseconds = 0;
};

// A zone's rules for a year as Windows gives them (TIME_ZONE_INFORMATION):
// universal time is local time plus `bias` and the standard or daylight bias,
// in minutes. Daylight time is kept only when both dates are set and its
// offset differs from standard time's.
struct WindowsZoneRules {
  std::int32_t bias = 0, standardBias = 0, daylightBias = 0;
  WindowsRuleDate standardDate;  // daylight to standard time, at local daylight time
  WindowsRuleDate daylightDate;  // standard to daylight time, at local standard time
};

// The rules of `year` that Windows' rules for it give: for "W. Europe
// Standard Time" (bias -60, daylight bias -60, from the last Sunday of March
// at 02:00 to the last Sunday of October at 03:00) in 2025, standard time
// +1h and daylight time +2h from 2025-03-30 02:00 to 2025-10-26 03:00.
YearRules yearRulesFromWindows(int year, const WindowsZoneRules& rules);

}  // namespace orbilet
