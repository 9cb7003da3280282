#pragma once
// Local times that a zone's clock reads twice or never, and the UTC offset
// that tells the two readings of a repeated hour apart, for every program
// that shows local times: orbilet-plan's preview and the daemon's log.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "schedule/time_zone.h"

namespace orbilet {

// An instant at which a local clock reads a given time, with the offset in
// force then.
struct Occurrence {
  std::chrono::sys_seconds instant;
  std::chrono::seconds offset;
};

// Every instant at which the local clock of `zone` reads `local`, earliest
// first: none in a gap, two in a repeated hour.
std::vector<Occurrence> occurrences(std::chrono::sys_seconds local, const TimeZone& zone);

// 1 or 2 when the local time of the whole second `t` comes twice in `zone`
// and `t` is its first or second instant, else 0. `period` is the zone's
// period at `t`.
int repetition(std::chrono::sys_seconds t, const ZonePeriod& period, const TimeZone& zone);

// "+0100", "-0400" with no separator; "+01:00" with ":". An offset with
// seconds shows them: "-045602", "-04:56:02".
std::string offsetText(std::chrono::seconds offset, std::string_view separator = "");

}  // namespace orbilet
