#pragma once
// Whether a task makes up at start for the activations that passed while no
// daemon ran, decided from what is passed in: the task's settings, what it
// missed and the instant of the start.

#include <optional>

#include "daemon/task_settings.h"
#include "schedule/activation_count.h"
#include "schedule/time_zone.h"

namespace orbilet {

// The activation that a task runs once, late, at the daemon's start, or
// none. `missed` holds the activations after the one the task last started
// and at or before `start` (as countActivations gives them). With catch-up
// once, the latest of them is made up when it lies at most catchUpWithin
// before `start`: with the bound of 24 hours, one due at 02:00 yesterday is
// made up by a start at 02:00 today and not by one a second later. Older
// misses, and every miss under catch-up none, are only counted, which is
// the caller's to log. Any thread may call it.
std::optional<Instant> lateRunActivation(const TaskSettings& settings, const ActivationCount& missed, Instant start);

}  // namespace orbilet
