#pragma once
// Where orbilet-plan writes what it finds: the text for people, or one JSON
// document for programs. The run hands each the same calls, in file order.

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "daemon/task_settings.h"
#include "plan/plan.h"
#include "schedule/match_schedule.h"

namespace orbilet {

// What every output needs to know about the run.
struct PlanSettings {
  const PlanOptions& options;
  Instant from;  // the preview starts after it
  const TimeZone& zone;
};

// A task to preview: a scheduled line of a task file (with its line number
// and command), or a --schedule text (with neither), and the settings its
// runs would have.
struct PlanTask {
  std::optional<long long> line;
  const std::string& schedule;
  std::optional<std::string> command;
  const MatchSchedule& parsed;
  TaskSettings settings;
};

class PlanOutput {
 public:
  virtual ~PlanOutput() = default;
  // A message of the load, with the number of the line it is about when it
  // is about one.
  virtual void message(const std::string& text, std::optional<long long> line) = 0;
  // A task that was scheduled, right after its message; the output previews
  // it as the options ask.
  virtual void task(const PlanTask& task) = 0;
  // The end of the run, with the exit status it returns.
  virtual void end(int exitStatus) = 0;
};

// The text: messages as lines, each task's preview indented below its
// message (a --schedule text's preview without indent), after a line with
// its settings when they are not the built-in ones, in two pairs, each
// shown when either of it is not (no time limit, overlap allowed; no
// catch-up, within 24 hours): "time-limit=2h0m0s overlap=skip",
// "time-limit=none overlap=replace", "catch-up=once catch-up-within=24h0m0s",
// "time-limit=1h0m0s overlap=allow catch-up=once catch-up-within=6h0m0s".
std::unique_ptr<PlanOutput> textOutput(const PlanSettings& settings, std::ostream& out);

// One JSON document, written as the run goes so that a preview of many
// activations is never held whole. `file` is the task file's name, none for
// a --schedule text.
std::unique_ptr<PlanOutput> jsonOutput(const PlanSettings& settings, std::optional<std::string> file,
                                       std::ostream& out);

}  // namespace orbilet
