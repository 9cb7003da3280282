// Which lines of the log become which events of the Event Log, with which
// strings.

#include "daemon/event_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbilet {
namespace {

// Flattens a report to its ID and strings joined by "|", so that one comparison covers the kind,
// the number of strings and their order. No report gives "none".
std::string text(const std::optional<EventReport>& report) {
  if (!report) return "none";
  std::string out = std::to_string(report->kind.id);
  for (const std::string& each : report->strings) out += "|" + each;
  return out;
}

// The cases form one sequence and their order matters. The "version" line yields no event, but the
// part of its text before " for " returns as the first string of event 1000 at the next "loaded"
// line.
TEST(EventReports, EachKindOfLineAndItsEvent) {
  // Of these two fields only the count, 12, shows up in the start event.
  const LogField count[] = {{"count", 12}, {"refused", 1}};
  // The two "error" cases differ in their fields: with these, which name a command, no event
  // comes; with only a reason, event 3200 does.
  const LogField run[] = {{"command", "backup.cmd"}, {"schedule", "0 2 * * *"}, {"reason", "exit status 2"}};
  const LogField none[] = {{"reason", "x"}};
  struct Case {
    LogEvent event;
    std::string report;
  } cases[] = {
      {{LogLevel::info, "starting", {}, "Starting Vantic..."}, "none"},
      {{LogLevel::info, "version", {}, "orbilet 1.0.0 (abc1234) for Windows x86_64 with --overlap skip"}, "none"},
      {{LogLevel::info, "loaded", count, "Successfully loaded 12 tasks."}, "1000|orbilet 1.0.0 (abc1234)|C:\\jobs|12"},
      // Only the first load is the start.
      {{LogLevel::info, "loaded", count, "Successfully loaded 12 tasks."}, "none"},
      {{LogLevel::info, "executing", run, "Executing: backup.cmd"}, "none"},
      {{LogLevel::info, "output", run, "Output for backup.cmd"}, "none"},
      // A run's failure comes with its output, through failedRunReport.
      {{LogLevel::error, "error", run, "Error running backup.cmd: exit status 2"}, "none"},
      {{LogLevel::error, "error", none, "Error: no task will run"}, "3200|Error: no task will run"},
      {{LogLevel::warning, "clock_step", none, "Clock moved forward by 3h00m00s (sleep or clock change)"},
       "3000|Clock moved forward by 3h00m00s (sleep or clock change)"},
      {{LogLevel::warning, "missed", none, "Missed 2 runs of [* * * * *] -> a"},
       "3001|Missed 2 runs of [* * * * *] -> a"},
      {{LogLevel::warning, "late", none, "Late run of [* * * * *] -> a: due x"},
       "3002|Late run of [* * * * *] -> a: due x"},
      {{LogLevel::warning, "task_refused", none, "Error scheduling ..."}, "3003|Error scheduling ..."},
      {{LogLevel::warning, "task_file_error", none, "Cannot open orbilet.ini"}, "3004|Cannot open orbilet.ini"},
      {{LogLevel::warning, "warning", none, "Warning: x"}, "3100|Warning: x"},
      {{LogLevel::warning, "watcher_error", none, "Watcher error: x"}, "3100|Watcher error: x"},
      {{LogLevel::info, "skipped", run, "Skipped backup.cmd: run by m2"}, "none"},
      {{LogLevel::info, "stopping", {}, "Stopping: 0 runs in progress"}, "none"},
      {{LogLevel::info, "stopped", {}, "Stopped."}, "1001|C:\\jobs"},
  };
  // One object serves the whole table, because it has to remember the version text and that the
  // start was already reported. A new one for each case would report the second "loaded" line too.
  EventReports reports("C:\\jobs");
  for (const Case& c : cases) EXPECT_EQ(text(reports.of(c.event)), c.report) << c.event.message;
}

TEST(EventReports, AFailedRun) {
  // The reason, given fifth, moves up to second place, the order in which the message for a failed
  // run takes its strings. The line break in the output stays as it is.
  EXPECT_EQ(text(failedRunReport({"backup.cmd", "0 2 * * *", "2027/01/04 02:00:00", 2, "exit status 2", "a\nb"})),
            "2000|backup.cmd|exit status 2|0 2 * * *|2027/01/04 02:00:00|2|a\nb");
  // A missing exit code becomes "none" and empty output "(none)", so there are still six strings
  // and each keeps its position in the message.
  EXPECT_EQ(text(failedRunReport({"x", "* * * * *", "2027/01/04 02:00:00", std::nullopt, "not run", ""})),
            "2000|x|not run|* * * * *|2027/01/04 02:00:00|none|(none)");
}

}  // namespace
}  // namespace orbilet
