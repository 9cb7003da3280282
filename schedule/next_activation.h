#pragma once
// The next activation of a schedule after a reference instant.

#include <optional>

#include "schedule/match_schedule.h"
#include "schedule/time_zone.h"

namespace orbilet {

// The first activation strictly after `reference`, read in `zone`, on a whole
// second and matching the schedule in local time; none when there is none
// within the search's five-year horizon. Keeps no state; any thread may call it.
std::optional<Instant> nextActivation(const MatchSchedule& schedule, Instant reference, const TimeZone& zone);

}  // namespace orbilet
