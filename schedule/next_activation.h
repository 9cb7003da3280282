#pragma once
// The next activation of a schedule after a reference instant.

#include <optional>

#include "schedule/match_schedule.h"
#include "schedule/time_zone.h"

namespace orbilet {

// The first activation strictly after `reference`, read in `zone`, on a whole
// second and matching the schedule in local time; none when there is none
// within the search's five-year horizon. Keeps no state; any thread may call it.
//
// The same, with Instant::max() (never a whole second) for none: the form
// the search gives, which callers on a hot path can test without an optional.
Instant nextActivationOrMax(const MatchSchedule& schedule, Instant reference, const TimeZone& zone);

inline std::optional<Instant> nextActivation(const MatchSchedule& schedule, Instant reference, const TimeZone& zone) {
  const Instant next = nextActivationOrMax(schedule, reference, zone);
  return next == Instant::max() ? std::optional<Instant>() : std::optional<Instant>(next);
}

}  // namespace orbilet
