/*
 * Formats local times as fixed-width text and states the range the plan takes, with both limits
 * read from the plan's own constants.
 */
#include "plan/time_text.h"

#include <cstdio>

#include "plan/preview.h"

namespace orbilet {

std::string dateTimeText(std::chrono::sys_seconds t, char between) {
  // Rounding down keeps the time of day from going negative before 1970: -3600 seconds is day -1
  // plus 82800 seconds, 23:00 on 1969-12-31.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<std::chrono::seconds> time{t - day};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u%c%02d:%02d:%02d", int(date.year()), unsigned(date.month()),
                unsigned(date.day()), between, int(time.hours().count()), int(time.minutes().count()),
                int(time.seconds().count()));
  return text;
}

std::string firstPlanTimeText() { return dateTimeText(planLocalBegin); }

// The end itself is excluded, so the last time is one second earlier.
std::string lastPlanTimeText() { return dateTimeText(planLocalEnd - std::chrono::seconds(1)); }

std::string planRangeText() {
  return "the local times orbilet-plan takes: " + firstPlanTimeText() + " to " + lastPlanTimeText();
}

std::chrono::sys_seconds localTime(Instant t, const TimeZone& zone) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  return whole + zone.periodAt(whole).offset;
}

}  // namespace orbilet
