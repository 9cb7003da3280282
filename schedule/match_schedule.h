#pragma once
// Schedule expressions: five fields (minute, hour, day of month, month, day of
// week) read into five value sets.

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace orbilet {

// Bit 63 of a set marks a field written as unrestricted ("*", "?", "*/1"...).
inline constexpr std::uint64_t starFlag = std::uint64_t{1} << 63;

// Bit n of a set allows the value n. A schedule comes due on second 0 of
// the minutes it allows.
struct MatchSchedule {
  std::uint64_t minuteSet = 0;    // 0..59
  std::uint64_t hourSet = 0;      // 0..23
  std::uint64_t monthDaySet = 0;  // 1..31
  std::uint64_t monthSet = 0;     // 1..12, 1 = January
  std::uint64_t weekdaySet = 0;   // 0..6, 0 = Sunday
  bool operator==(const MatchSchedule&) const = default;
};

// Reads a schedule text. On success the sets; on failure the refusal message
// for the first fault found, fields read left to right. Keeps no state; any
// thread may call it. For example "5/15 9-17 * jan,JUL mon-fri" allows minutes
// 5, 20, 35 and 50 of hours 9 to 17 on weekdays of January and July, with the
// day-of-month set starred; "0 0 * * 7" is refused with
// "end of range (7) above maximum (6): 7".
//
// A text that begins "TZ=" or "CRON_TZ=" names a zone, which no schedule
// holds, and is refused. The name, up to the first space, is looked up as
// lookupZone does: one it does not know gives "provided bad location ",
// the name, ": " and the lookup's error. Otherwise the rest of the text is
// read and refused for its own fault, or, when it holds five fields, for the
// six of the whole text. A task line hands on five fields, so the rest holds
// four or a descriptor: "TZ=UTC 0 5 * *" gives "expected exactly 5 fields,
// found 4: [0 5 * *]".
Expected<MatchSchedule> parseSchedule(std::string_view text);

}  // namespace orbilet
