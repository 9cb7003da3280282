/*
 * Decides on a late run by two early refusals.
 */
#include "daemon/catch_up.h"

namespace orbilet {

std::optional<Instant> lateRunActivation(const TaskSettings& settings, const ActivationCount& missed, Instant start) {
  if (settings.catchUp != CatchUp::once || missed.count == 0) return std::nullopt;
  // Reads missed.last only once the count is known to be nonzero.
  if (start - missed.last > settings.catchUpWithin) return std::nullopt;
  return missed.last;
}

}  // namespace orbilet
