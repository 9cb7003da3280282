#pragma once
// The service's events in the Windows Event Log: the event source, named
// after the service, registered under the Application log with this program
// as its message file (the texts of daemon/event_messages.mc, compiled into
// it), and the events reported through it. Windows only; elsewhere each call
// says so.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace orbilet {

// Each kind of event, its fixed ID (the message's ID in the message file)
// and its type as Event Viewer shows it.
enum class EventType { information, warning, error };
struct EventKind {
  unsigned id;
  EventType type;
  // The number of strings its message takes (%1 ... %n).
  unsigned inserts;
};
inline constexpr EventKind startedEvent{1000, EventType::information, 3};
inline constexpr EventKind stoppedEvent{1001, EventType::information, 1};
inline constexpr EventKind runFailedEvent{2000, EventType::error, 6};
inline constexpr EventKind clockStepEvent{3000, EventType::warning, 1};
inline constexpr EventKind runsMissedEvent{3001, EventType::warning, 1};
inline constexpr EventKind lateRunEvent{3002, EventType::warning, 1};
inline constexpr EventKind taskRefusedEvent{3003, EventType::warning, 1};
inline constexpr EventKind taskFileEvent{3004, EventType::warning, 1};
inline constexpr EventKind otherWarningEvent{3100, EventType::warning, 1};
inline constexpr EventKind otherErrorEvent{3200, EventType::error, 1};

// The source of the console daemon's events (orbilet --event-log).
inline constexpr const char* consoleEventSource = "orbilet";

// The registry key of the event source `source` under the Application log.
std::string eventSourceKey(const std::string& source);

// Registers `source` with `messageFile` (a program's full path; empty: the
// running program) as the file of its texts, replacing an earlier
// registration of the same name.
Status registerEventSource(const std::string& source, const std::string& messageFile);
// Removes the registration; one that is not there is no failure.
Status unregisterEventSource(const std::string& source);

// Reports events as `source`, from any thread.
class EventLog {
 public:
  virtual ~EventLog() = default;
  // `strings` are the message's inserts, in order, UTF-8; each is cut to
  // what one insert may hold, and a string short of the kind's count is
  // reported empty. A failed report is dropped: the log file has the line.
  virtual void report(const EventKind& kind, const std::vector<std::string>& strings) = 0;
};
Expected<std::unique_ptr<EventLog>> openEventLog(const std::string& source);

}  // namespace orbilet
