#pragma once
// The texts of local times and UTC offsets that orbilet-plan prints, in its
// own text and in JSON.

#include <chrono>
#include <string>
#include <string_view>

#include "schedule/repeated_time.h"
#include "schedule/time_zone.h"

namespace orbilet {

// "2025-03-09 02:30:00" of a date and time counted as if it were UTC, with
// `between` between the date and the time ('T' for ISO 8601).
std::string dateTimeText(std::chrono::sys_seconds t, char between = ' ');

// The first and the last local time orbilet-plan takes, as dateTimeText
// gives them.
std::string firstPlanTimeText();
std::string lastPlanTimeText();

// "the local times orbilet-plan takes: 1700-01-01 00:00:00 to 2200-12-31
// 23:59:59".
std::string planRangeText();

// The local time of an instant in `zone`, to the second, counted as if it
// were UTC.
std::chrono::sys_seconds localTime(Instant t, const TimeZone& zone);

}  // namespace orbilet
