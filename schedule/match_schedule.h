#pragma once
// Schedule expressions: five fields (minute, hour, day of month, month, day of
// week) read into six value sets.

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "schedule/time_zone.h"

namespace orbilet {

// Bit 63 of a set marks a field written as unrestricted ("*", "?", "*/1"...).
inline constexpr std::uint64_t starFlag = std::uint64_t{1} << 63;

// Bit n of a set allows the value n.
struct MatchSchedule {
  std::uint64_t secondSet = 0;    // always exactly bit 0
  std::uint64_t minuteSet = 0;    // 0..59
  std::uint64_t hourSet = 0;      // 0..23
  std::uint64_t monthDaySet = 0;  // 1..31
  std::uint64_t monthSet = 0;     // 1..12, 1 = January
  std::uint64_t weekdaySet = 0;   // 0..6, 0 = Sunday
  // The zone a "TZ=" or "CRON_TZ=" prefix names, in which the schedule is
  // searched; none for the searcher's own zone.
  ZonePtr zone;
  bool operator==(const MatchSchedule&) const = default;
};

// Reads a schedule text. On success the sets; on failure the refusal message
// for the first fault found, fields read left to right. Keeps no state; any
// thread may call it. For example "5/15 9-17 * jan,JUL mon-fri" allows minutes
// 5, 20, 35 and 50 of hours 9 to 17 on weekdays of January and July, with the
// day-of-month set starred; "0 0 * * 7" is refused with
// "end of range (7) above maximum (6): 7". A prefix "TZ=name " or
// "CRON_TZ=name " names the zone the schedule runs in ("TZ=Asia/Tokyo 0 5 * *
// *" runs at 05:00 in Tokyo), looked up as lookupZone does.
Expected<MatchSchedule> parseSchedule(std::string_view text);

}  // namespace orbilet
