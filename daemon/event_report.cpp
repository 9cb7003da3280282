/*
 * Turns log events into Event Log reports, choosing by the event's name first and by its level
 * only when no name matches. The version event gives no report but leaves its text for the first
 * load, whose report carries it, so the version must come before that load. Failed runs take a
 * separate path, straight from the run's own data.
 */
#include "daemon/event_report.h"

#include <utility>

namespace orbilet {

namespace {

std::optional<std::int64_t> number(const LogEvent& event, std::string_view name) {
  for (const LogField& each : event.fields) {
    // A field with the right name but another kind is passed over, and the search goes on.
    if (each.name() == name && each.kind() == LogField::Kind::number) return each.number();
  }
  return std::nullopt;
}

bool has(const LogEvent& event, std::string_view name) {
  for (const LogField& each : event.fields) {
    if (each.name() == name) return true;
  }
  return false;
}

EventReport said(const EventKind& kind, const LogEvent& event) { return {kind, {std::string(event.message)}}; }

}  // namespace

std::optional<EventReport> EventReports::of(const LogEvent& event) {
  const std::string_view name = event.name;
  // When " for " is absent, find gives npos and the whole message is kept.
  if (name == "version") {
    // The banner's text less the options after it: "orbilet 1.0.0 (abc1234)".
    version_ = std::string(event.message.substr(0, event.message.find(" for ")));
    return std::nullopt;
  }
  if (name == "loaded") {
    // The exchange marks the daemon started and returns the earlier value, so later loads give
    // nothing.
    if (std::exchange(started_, true)) return std::nullopt;
    const std::optional<std::int64_t> count = number(event, "count");
    return EventReport{startedEvent, {version_, folder_, count ? std::to_string(*count) : "no"}};
  }
  if (name == "stopped") return EventReport{stoppedEvent, {folder_}};
  if (name == "clock_step") return said(clockStepEvent, event);
  if (name == "missed") return said(runsMissedEvent, event);
  if (name == "late") return said(lateRunEvent, event);
  if (name == "task_refused") return said(taskRefusedEvent, event);
  if (name == "task_file_error") return said(taskFileEvent, event);
  // A run's failure is its own event, with what it printed.
  if (name == "error" && has(event, "command")) return std::nullopt;
  // The level decides only here, after the named warnings have had their own event IDs.
  if (event.level == LogLevel::error) return said(otherErrorEvent, event);
  if (event.level == LogLevel::warning) return said(otherWarningEvent, event);
  return std::nullopt;
}

EventReport failedRunReport(const FailedRun& run) {
  // The order must match the message's six inserts.
  return {runFailedEvent,
          {run.command, run.reason, run.scheduleText, run.due, run.exitCode ? std::to_string(*run.exitCode) : "none",
           run.outputTail.empty() ? "(none)" : run.outputTail}};
}

}  // namespace orbilet
