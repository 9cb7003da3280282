// orbilet-plan --status: the last and next run of each task, from the task
// file and the state file beside it.

#include "plan/plan_status.h"

#include <algorithm>
#include <map>
#include <ostream>

#include "base/utf.h"
#include "plan/plan_json.h"
#include "plan/plan_output.h"
#include "plan/preview.h"
#include "plan/time_text.h"
#include "schedule/match_schedule.h"

namespace orbilet {
namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A state file of 10,000 tasks is some megabytes; the daemon reads up to
// the same bound.
constexpr std::size_t mostStateBytes = 64 * 1024 * 1024;

// A run of the last activation: one that came due at `last`, give or take
// the millisecond the file keeps.
bool runOfLast(const LastRun& run, Instant last) { return run.start + milliseconds(1) >= last; }

// Only exactly 1 takes the singular: "1 task", but "0 tasks" and "2 tasks".
std::string countText(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What the table shows of a task's last run.
std::string resultText(const StatusRow& row) {
  // "-" means no activation is known to have come due, "no result" that one did but nothing is
  // recorded of how its run ended.
  if (!row.last) return "-";
  if (!row.run) return "no result";
  std::string text(runOutcomeText(row.run->outcome));
  // The exit code is added only to a failure, and only when one was recorded: "failed (exit 3)".
  if (row.run->outcome == RunOutcome::failed && row.run->exitCode) {
    text += " (exit " + std::to_string(*row.run->exitCode) + ")";
  }
  return text;
}

// A skipped or never started run has no meaningful length, so both the table and the JSON leave
// its duration out.
bool ran(const LastRun& run) { return run.outcome != RunOutcome::skipped && run.outcome != RunOutcome::notStarted; }

std::string tookText(const StatusRow& row) {
  if (!row.run || !ran(*row.run)) return "-";
  return shortDurationText(row.run->end - row.run->start);
}

// The command is escaped for the table alone; printJson passes it on unchanged and leaves quoting
// to the JSON writer.
std::string taskText(const StatusRow& row) { return "[" + row.scheduleText + "] -> " + escapedText(row.command); }

// Collects the cells of all rows first, because the width of a column is known only once its
// longest cell has been seen.
void printTable(const StatusTable& table, Instant now, const TimeZone& zone, std::ostream& out) {
  if (!table.notice.empty()) out << table.notice << '\n';
  std::vector<std::vector<std::string>> cells;
  cells.push_back({"NEXT", "LEFT", "LAST", "RESULT", "TOOK", "TASK"});
  for (const StatusRow& row : table.rows) {
    // The text for a row without a next activation, replaced below when there is one. It tells a
    // task that next runs beyond the range shown from one with no activation to show.
    std::string next = row.pastPlanEnd ? "after " + lastPlanTimeText() : "none";
    std::string left = "-";
    if (row.next) {
      next = formatActivation(*row.next, zone);
      left = shortDurationText(*row.next - now);
    }
    cells.push_back({next, left, row.last ? formatActivation(*row.last, zone) : "never", resultText(row), tookText(row),
                     taskText(row)});
  }
  // The heading row sets the number of columns and, as it is measured too, the least width of
  // each. A row with more cells than the heading would index past the end of `widths`, so both
  // must grow together.
  std::vector<std::size_t> widths(cells.front().size(), 0);
  for (const auto& line : cells) {
    for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  for (const auto& line : cells) {
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
      text += line[i];
      // Pads to the column's width plus two spaces: "4min 10s" has 8 characters, so in a column 9
      // wide it gets 3. The last cell gets none, which avoids trailing spaces.
      if (i + 1 < line.size()) text.append(widths[i] - line[i].size() + 2, ' ');
    }
    out << text << '\n';
  }
}

// These words are the values of "state" in the JSON, so changing one changes what programs read.
const char* findingText(StateFinding finding) {
  switch (finding) {
    case StateFinding::read:
      return "read";
    case StateFinding::missing:
      return "missing";
    case StateFinding::unreadable:
      return "unreadable";
    case StateFinding::otherTasks:
      return "otherTasks";
  }
  return "unreadable";
}

// Seconds, to the millisecond.
PlanJson secondsJson(std::chrono::nanoseconds d) {
  // The cast cuts to whole milliseconds before the division: 1.2345 s becomes 1234 ms and is
  // written as 1.234.
  return PlanJson(static_cast<double>(duration_cast<milliseconds>(d).count()) / 1000.0);
}

PlanJson instantJson(Instant t, const TimeZone& zone) {
  return PlanJson{{"local", planLocalText(t, zone)}, {"utc", planUtcText(t)}};
}

// `table` is null when the task file could not be opened. The document then keeps the same
// members, with "state" null and "tasks" empty, so a program can read both cases alike.
void printJson(const std::string& file, const std::string& statePath, const StatusTable* table, Instant now,
               const TimeZone& zone, const std::string& notice, int exitStatus, std::ostream& out) {
  PlanJson document{{"file", file},
                    {"stateFile", statePath},
                    {"zone", zone.name()},
                    {"now", planLocalText(now, zone)},
                    {"state", table ? PlanJson(findingText(table->finding)) : PlanJson(nullptr)},
                    {"message", notice.empty() ? PlanJson(nullptr) : PlanJson(notice)}};
  // Made an array explicitly, since a default value would print as null when there are no tasks.
  PlanJson tasks = PlanJson::array();
  if (table) {
    for (const StatusRow& row : table->rows) {
      // Whether a result was recorded; the exit code and the duration may be read from `row.run`
      // only when it was.
      const bool known = row.run.has_value();
      tasks.push_back(PlanJson{
          {"line", row.line ? PlanJson(*row.line) : PlanJson(nullptr)},
          {"schedule", row.scheduleText},
          {"command", row.command},
          {"next", row.next ? instantJson(*row.next, zone) : PlanJson(nullptr)},
          {"left", row.next ? secondsJson(*row.next - now) : PlanJson(nullptr)},
          {"last", row.last ? instantJson(*row.last, zone) : PlanJson(nullptr)},
          {"result", !row.last ? PlanJson(nullptr)
                     : known   ? PlanJson(runOutcomeText(row.run->outcome))
                               : "no result"},
          {"exitCode", known && row.run->exitCode ? PlanJson(*row.run->exitCode) : PlanJson(nullptr)},
          {"took", known && ran(*row.run) ? secondsJson(row.run->end - row.run->start) : PlanJson(nullptr)},
      });
    }
  }
  // The JSON type keeps members in the order they are added, so these two come last in the output.
  document["tasks"] = std::move(tasks);
  document["exitStatus"] = exitStatus;
  out << planJsonText(document, 0) << '\n';
}

// The records of the state file at `path`, or why there are none.
Expected<std::vector<TaskState>> readStateFile(const PlanContext& context, const std::string& path) {
  // Errors are handed on as they come, because statusTable looks at their kind to tell a missing
  // file from an unreadable one.
  Expected<std::unique_ptr<ByteSource>> file = context.open(path);
  if (!file) return file.error();
  Expected<std::string> text = readWholeText(**file, mostStateBytes);
  if (!text) return text.error();
  return readState(*text);
}

}  // namespace

std::string shortDurationText(std::chrono::nanoseconds duration) {
  if (duration < seconds(1)) {
    // Durations below zero also take this branch, and the max turns them into 0.
    return std::to_string(std::max<long long>(duration_cast<milliseconds>(duration).count(), 0)) + "ms";
  }
  const long long total = duration_cast<seconds>(duration).count();
  struct Unit {
    long long size;
    const char* one;
    const char* many;
  };
  // Must run from the largest unit to the smallest, as the loop stops at the first that fits and
  // takes the next entry for the remainder. Only the day texts carry a leading space: "3 days" but
  // "3h".
  static constexpr Unit units[] = {
      {days(1) / seconds(1), " day", " days"},
      {hours(1) / seconds(1), "h", "h"},
      {minutes(1) / seconds(1), "min", "min"},
      {1, "s", "s"},
  };
  for (std::size_t i = 0; i < std::size(units); ++i) {
    const long long big = total / units[i].size;
    if (big == 0) continue;
    std::string text = std::to_string(big) + (big == 1 ? units[i].one : units[i].many);
    if (i + 1 < std::size(units)) {
      // What the larger unit leaves over, in the next one. For 82,440 s, hours give 22 with 3,240
      // s left, which is 54 min: "22h 54min". For 10,840 s the 40 s left make 0 min, so the text
      // is just "3h".
      const long long small = total % units[i].size / units[i + 1].size;
      if (small != 0) {
        text += ' ';
        text += std::to_string(small);
        text += small == 1 ? units[i + 1].one : units[i + 1].many;
      }
    }
    return text;
  }
  return "0s";
}

std::string statePathBeside(const std::string& file) {
  // The separator stays with the folder, so the name can be appended directly. A file given
  // without a folder yields the bare state file name, which is relative to the current directory
  // as the task file is.
  const std::size_t end = file.find_last_of("/\\");
  const std::string folder = end == std::string::npos ? std::string() : file.substr(0, end + 1);
  return folder + std::string(stateFileName);
}

StatusTable statusTable(const std::vector<StatusTask>& tasks, const Expected<std::vector<TaskState>>& state,
                        const std::string& statePath, const std::string& taskFile, Instant now, const TimeZone& zone) {
  StatusTable table;
  const std::string unknown = "No run is known: ";
  // Points into the records of `state`, which must outlive this call's use of them; the rows
  // receive copies.
  std::map<StateKey, const TaskState*> known;
  if (!state) {
    if (state.error().kind() == ErrorKind::absent) {
      table.finding = StateFinding::missing;
      table.notice = unknown + "there is no " + statePath + " (orbilet writes it beside " + taskFile +
                     " once it has loaded the file)";
    } else {
      table.finding = StateFinding::unreadable;
      table.notice = unknown + "could not read " + statePath + ": " + state.error().text();
    }
  } else {
    // Of identical lines, the record done with the latest counts, as for
    // the daemon.
    for (const TaskState& record : *state) {
      auto [it, fresh] = known.try_emplace(record.task, &record);
      // On equal due times the later record in the file wins.
      if (!fresh && record.lastDue >= it->second->lastDue) it->second = &record;
    }
    const bool any = std::any_of(tasks.begin(), tasks.end(), [&](const StatusTask& task) {
      return known.contains(StateKey{task.scheduleText, task.command});
    });
    // One matching task is enough for the state file to count as this task file's. With no records
    // or no tasks there is nothing to contradict that, so the finding stays `read`.
    if (!any && !known.empty() && !tasks.empty()) {
      table.finding = StateFinding::otherTasks;
      table.notice = unknown + statePath + " holds " + countText(known.size(), "task", "tasks") + ", none of " +
                     taskFile + "'s: it was written for another task file";
      known.clear();
    }
  }
  for (const StatusTask& task : tasks) {
    StatusRow row;
    row.line = task.line;
    row.scheduleText = task.scheduleText;
    row.command = task.command;
    // A schedule that does not parse still gets its row, without a next activation.
    if (Expected<MatchSchedule> schedule = parseSchedule(task.scheduleText)) {
      // The next activation as the preview finds it.
      const ActivationPreview preview = previewActivations(*schedule, now, 1, zone);
      for (const auto& entry : preview.entries) {
        // An entry of the preview may be something other than a run, so only a PlannedRun sets the
        // time.
        if (const auto* run = std::get_if<PlannedRun>(&entry)) row.next = run->at;
      }
      row.pastPlanEnd = preview.pastPlanEnd;
    }
    if (auto it = known.find(StateKey{task.scheduleText, task.command}); it != known.end()) {
      const TaskState& record = *it->second;
      row.last = record.lastStart;
      // A recorded run is shown only if it belongs to the last activation: with 03:05 as the last
      // one due, a run started at 02:00 is left out and the row reads "no result". If no
      // activation is recorded but a run is, the start of that run stands in for it.
      if (record.lastRun && (!row.last || runOfLast(*record.lastRun, *row.last))) {
        row.last = row.last.value_or(record.lastRun->start);
        row.run = record.lastRun;
      }
    }
    table.rows.push_back(std::move(row));
  }
  return table;
}

int planStatus(const PlanOptions& options, const PlanContext& context, std::ostream& out, std::ostream& err) {
  const std::string statePath = statePathBeside(options.file);
  Expected<std::unique_ptr<ByteSource>> file = context.open(options.file);
  if (!file) {
    const std::string warning = "Warning: Could not open " + options.file + ": " + file.error().text();
    err << warning << '\n';
    // With --json the document is written even for this failure, so `out` is not left empty; the
    // warning goes to `err` as well.
    if (options.json) printJson(options.file, statePath, nullptr, context.now, context.zone, warning, 2, out);
    return 2;
  }
  // The lines scheduled, as a load takes them; what else the load says is
  // orbilet-plan's check without --status.
  std::vector<StatusTask> tasks;
  // Carries a task from the first callback to the second: the first knows its schedule and
  // command, the message that follows brings its line number. A message with no task waiting here
  // is ignored.
  std::optional<StatusTask> registered;
  (void)readTaskLines(
      **file,
      [&](const std::string& scheduleText, const std::string& command, const TaskSettings&) -> Status {
        Expected<MatchSchedule> schedule = parseSchedule(scheduleText);
        // Returning before `registered` is set keeps the message about a bad schedule from being
        // taken for that of a scheduled task.
        if (!schedule) return schedule.error();
        registered = StatusTask{0, scheduleText, command};
        return Status::success();
      },
      [&](const std::string&, std::optional<long long> line) {
        if (!registered) return;
        registered->line = line.value_or(0);
        tasks.push_back(std::move(*registered));
        // Moving the task out does not empty the optional, so without this the next message would
        // add another row.
        registered.reset();
      },
      options.file, options.defaults);
  // Releases the task file before the state file is opened.
  file->reset();
  const StatusTable table =
      statusTable(tasks, readStateFile(context, statePath), statePath, options.file, context.now, context.zone);
  // The table is printed for each finding; only the exit status, and the notice with it, tells
  // that the runs are not known.
  const int status = table.finding == StateFinding::read ? 0 : 1;
  if (options.json) {
    printJson(options.file, statePath, &table, context.now, context.zone, table.notice, status, out);
  } else {
    printTable(table, context.now, context.zone, out);
  }
  return status;
}

}  // namespace orbilet
