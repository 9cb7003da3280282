#pragma once
// The next activation of a schedule after a reference instant.

#include <chrono>
#include <optional>
#include <vector>

#include "schedule/match_schedule.h"
#include "schedule/time_zone.h"

namespace orbilet {

// The first instant strictly after `reference`, on second 0 of a local
// minute, whose local date and time in `zone` match the schedule: minute,
// hour and month in their sets, and the day rule (both day fields must match
// when either is starred, one is enough otherwise). A local time the clocks
// skip never comes due; one they repeat comes due at each of its two
// instants. None when no such instant lies up to the end of the eighth
// calendar year after the year of the first whole second after `reference`,
// read in the zone (enough for every schedule that can match: 29 February
// comes again within eight years), and for a schedule that can never match.
//
// Any thread may call it. It keeps nothing between calls but, on each
// thread, the zone periods, month and year it read last, which a zone never
// changes.
//
// nextActivationOrMax gives the same with Instant::max() (never on a whole
// second) for none.
Instant nextActivationOrMax(const MatchSchedule& schedule, Instant reference, const TimeZone& zone);

inline std::optional<Instant> nextActivation(const MatchSchedule& schedule, Instant reference, const TimeZone& zone) {
  const Instant next = nextActivationOrMax(schedule, reference, zone);
  return next == Instant::max() ? std::optional<Instant>() : std::optional<Instant>(next);
}

// The local times the schedule names in [from, to), both read as local
// times in a sys_seconds, earliest first: whole minutes, whether or not the
// clocks of some zone show them. For a preview of the times a change skips.
std::vector<std::chrono::sys_seconds> localMatches(const MatchSchedule& schedule, std::chrono::sys_seconds from,
                                                   std::chrono::sys_seconds to);

}  // namespace orbilet
