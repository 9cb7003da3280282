#pragma once
// How many activations of a schedule lie in a stretch of time, without
// visiting them one by one: what a step of the clock over years passed over.

#include <cstdint>

#include "schedule/match_schedule.h"
#include "schedule/time_zone.h"

namespace orbilet {

// The activations in a stretch: how many, and the earliest, the latest and
// the one before the latest. `first` and `last` are read only when `count`
// is 1 or more, `beforeLast` only when it is 2 or more.
struct ActivationCount {
  std::int64_t count = 0;
  Instant first;
  Instant beforeLast;
  Instant last;
  bool operator==(const ActivationCount&) const = default;
};

// The activations of `schedule` in `zone` (each as nextActivation gives
// them: on second 0 of a matching local minute, a local time the clocks
// skip never, one they repeat at each of its instants) that lie after
// `after` and at or before `upTo`; none when `upTo` is not after `after`.
//
// The work grows with the changes of offset and the months in the stretch,
// not with the activations: twenty years of an every-minute schedule in a
// zone with daylight saving time are about 40 periods and 240 months. A
// stretch that holds one activation or none (a wake on time) costs one or
// two nextActivation searches instead.
// Keeps nothing; any thread may call it.
ActivationCount countActivations(const MatchSchedule& schedule, Instant after, Instant upTo, const TimeZone& zone);

}  // namespace orbilet
