#pragma once
// Which lines of the log the service also reports to the Windows Event Log,
// as which event, with which strings (see daemon/event_log.h). No system
// call here.

#include <optional>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/event_log.h"
#include "daemon/log.h"

namespace orbilet {

struct EventReport {
  EventKind kind;
  std::vector<std::string> strings;
};

// Follows the log of one daemon in `folder`: the first load is its start
// (with the version the log's banner names and the number of tasks), a stop
// its stop; runs missed or made up, clock steps, refused task lines and a
// task file that cannot be read are warnings, as are the other warnings of
// the log; errors other than runs' are errors. Runs' failures come through
// failedRun, with what the run printed: their lines of the log give none.
class EventReports {
 public:
  explicit EventReports(std::string folder) : folder_(std::move(folder)) {}
  // The event `event` gives, if any. Called with the events in the log's
  // order.
  std::optional<EventReport> of(const LogEvent& event);

 private:
  std::string folder_;
  std::string version_;
  bool started_ = false;
};

EventReport failedRunReport(const FailedRun& run);

}  // namespace orbilet
