#pragma once
// The daemon's work in its folder, the same for the console program and the
// service: the banner, the folder lock, the first load of the task file, the
// watching of the folder, every reload and every run, all logged.

#include <chrono>

#include "base/error.h"

namespace orbilet {

// Logs the banner, takes the folder lock, loads the task file and starts
// watching the folder; returns once all that is in place, and the tasks then
// run on threads of their own. Gives the failure that keeps the daemon from
// running in this folder (another daemon holds it, watching cannot be set up)
// as the line to end on.
Status startDaemon();

// From now on no run starts and no reload builds a schedule. Gives the
// number of runs still going.
int stopRuns();

// Waits up to `limit` until no run is going; true when none is.
bool awaitRuns(std::chrono::milliseconds limit);

}  // namespace orbilet
