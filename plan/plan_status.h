#pragma once
// orbilet-plan --status: for each task of a task file, its last run as the
// state file beside it tells (orbilet.state, written by the daemon), and its
// next activation, in a table (cut here after RESULT):
//
//   NEXT                           LEFT       LAST                           RESULT
//   2027-01-04 03:10:00 +0100 Mon  4min 10s   2027-01-04 03:05:00 +0100 Mon  ok
//   2027-01-05 02:00:00 +0100 Tue  22h 54min  2027-01-04 02:00:00 +0100 Mon  failed (exit 3)
//   2027-01-04 06:00:00 +0100 Mon  2h 54min   never                          -
//
// then TOOK ("1s", "2min 10s", "-") and TASK ("[0 2 * * *] -> backup.cmd").
//
// Everything here is plain code: the files come through PlanContext's opener.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "daemon/state_file.h"
#include "plan/plan.h"

namespace orbilet {

// A short duration, in its largest unit and the one below it, each cut (not
// rounded), the second of them left out when it is zero: "350ms", "4s",
// "4min 10s", "4min", "2h 3min", "1 day 2h", "3 days". Below a second, the
// milliseconds; a duration below zero is "0ms".
std::string shortDurationText(std::chrono::nanoseconds duration);

// The state file's path beside the task file `file`: "orbilet.state" for
// "orbilet.ini", "C:\jobs\orbilet.state" for "C:\jobs\tasks.ini" ('/' and
// '\' both end a folder's name).
std::string statePathBeside(const std::string& file);

// What the state file told of the task file's tasks.
enum class StateFinding {
  read,        // read, and it knows one of the tasks at least (or there is none)
  missing,     // not there
  unreadable,  // damaged, from a later version, or it cannot be opened or read
  otherTasks,  // it knows tasks, but none of the task file's
};

// One task's row.
struct StatusRow {
  std::optional<long long> line;
  std::string scheduleText;
  std::string command;
  std::optional<Instant> next;  // none: no activation comes (or none up to the last local time shown)
  bool pastPlanEnd = false;     // the next activation's local time is after the last orbilet-plan shows
  // When its last activation came due; none: it never came due, or the
  // state file does not know the task.
  std::optional<Instant> last;
  // How the run of that activation ended; none when the file does not know
  // (the run is still going, orbilet was ended during it, or the file was
  // written by an orbilet that kept no results).
  std::optional<LastRun> run;
};

struct StatusTable {
  StateFinding finding = StateFinding::read;
  // The line said before the table when the state file is not read; empty
  // when it is.
  std::string notice;
  std::vector<StatusRow> rows;
};

// A task of the task file, as the status takes it.
struct StatusTask {
  long long line;
  std::string scheduleText;
  std::string command;
};

// The table of `tasks` (in their order), from the state file at `statePath`
// as the opener gave it (`state`: its records, or why there are none; an
// error of kind ErrorKind::absent is a missing file), each next activation
// after `now` in `zone` as the preview finds it.
StatusTable statusTable(const std::vector<StatusTask>& tasks, const Expected<std::vector<TaskState>>& state,
                        const std::string& statePath, const std::string& taskFile, Instant now, const TimeZone& zone);

// --status after the arguments are read: opens the task file and the state
// file beside it through `context`, writes the notice and the table (or one
// JSON document with --json) to `out`, an open failure of the task file to
// `err`. Returns 0 when the state file was read, 1 when it is missing,
// unreadable or of other tasks, 2 when the task file cannot be opened.
int planStatus(const PlanOptions& options, const PlanContext& context, std::ostream& out, std::ostream& err);

}  // namespace orbilet
