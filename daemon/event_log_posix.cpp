// No Event Log but Windows'.

#include "daemon/event_log.h"

namespace orbilet {

namespace {

// Converts to Status as well as to Expected, so all three functions below can return it directly
// and fail alike.
Error windowsOnly() { return Error("the Event Log is Windows only"); }

}  // namespace

Status registerEventSource(const std::string&, const std::string&) { return windowsOnly(); }
Status unregisterEventSource(const std::string&) { return windowsOnly(); }
Expected<std::unique_ptr<EventLog>> openEventLog(const std::string&) { return windowsOnly(); }

}  // namespace orbilet
