#pragma once
// The daemon of the process: the parts of the real machine, the fleet, the
// metrics file, the folder lock, the zone's changes and the folder's
// notifier wired to one Daemon that lives until the process ends.

#include <chrono>

#include "base/error.h"
#include "daemon/daemon.h"
#include "daemon/daemon_options.h"

namespace orbilet {

// The parts of the real daemon: the task file in the working directory, the
// machine's clock and zone, the system's interpreter and threads.
DaemonParts systemDaemonParts();

// How `parts` asks the fleet of `fleet` for each activation: logs the fleet
// it joins, reads the password file, and signs in ahead on a thread of
// `parts.threads` (a thread that cannot be had is a warning: the claims sign
// in themselves). Gives the failure that keeps the daemon from joining (the
// host name or the password cannot be had).
Status joinFleet(const FleetOptions& fleet, DaemonParts& parts);

// The daemon of the process in the working directory: logs the banner,
// takes the folder lock, loads the task file and starts watching the folder;
// returns once all that is in place, and the tasks then run on threads of
// their own. Gives the failure that keeps the daemon from running in this
// folder (another daemon holds it, no lock can be had, watching cannot be set
// up) as the line to end on. Called once. The daemon, its notifier and the
// writer of the metrics file, when `options` names one, are never destroyed:
// runs on detached threads may use them while the process ends.
// `runFailed`, when given, is told of every run that fails (DaemonParts).
Status startDaemon(const DaemonOptions& options, RunFailedListener runFailed = {});

// Reports to the Windows Event Log as `source`, from now on, what
// EventReports takes from the log of the daemon in `folder`, and the failed
// runs that the listener it gives is told of (for startDaemon). A source that
// cannot be opened is a warning in the log, and nothing is reported.
RunFailedListener reportToEventLog(const std::string& source, const std::string& folder);

// The same as Daemon::stopRuns and awaitRuns for the process's daemon; none
// is going before startDaemon.
int stopRuns();
bool awaitRuns(std::chrono::milliseconds limit);

// Writes the state file (orbilet.state) now with what changed since its last
// write, and writes it no more: for the end of a stop, once the runs have
// been awaited.
void finishStateFile();

}  // namespace orbilet
