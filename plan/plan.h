#pragma once
// orbilet-plan: checks a task file the way a load of the daemon reads it and
// previews the next activations of every task, without running anything.
//
//   orbilet-plan [--count N | --changes YEARS] [--from TIME] [--json] [FILE]
//                [--time-limit DURATION] [--overlap allow|skip|replace]
//                [--catch-up none|once] [--catch-up-within DURATION]
//   orbilet-plan --schedule 'M H DOM MON DOW' [--count N | --changes YEARS] [--from TIME] [--json]
//   orbilet-plan --status [--json] [FILE]
//   orbilet-plan --help | --version
//
// Everything here is plain code: the zone, the current instant, the file
// opener and the output streams come in from `main`.

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "daemon/task_file.h"
#include "daemon/task_settings.h"
#include "schedule/time_zone.h"

namespace orbilet {

inline constexpr int defaultPlanCount = 5;
inline constexpr int maxPlanCount = 100000;

struct PlanOptions {
  bool help = false;
  bool version = false;  // --version: the version and nothing else
  int count = defaultPlanCount;
  std::optional<std::string> from;      // the --from text, read against the zone later
  std::optional<std::string> schedule;  // --schedule: one schedule text instead of a file
  int changeYears = 0;                  // --changes: the clock changes of so many years instead
  bool json = false;                    // --json: one JSON document instead of the text
  bool status = false;                  // --status: each task's last and next run instead of the preview
  TaskSettings defaults;                // --time-limit, --overlap, --catch-up...: as the daemon is given them
  std::string file = std::string(taskFileName);
};

// The usage text printed by --help and after a usage error.
std::string planUsage();

// Reads the arguments after the program name. Options: --help (-h), --version, --json,
// --status (with none of --count, --changes, --from and --schedule),
// --count N, --changes YEARS, --from TIME, --schedule TEXT, and the task
// options (--time-limit DURATION, --overlap RULE, --catch-up none|once,
// --catch-up-within DURATION) read as the daemon reads them (each also as
// --name=value), "--" ends the options; at most one FILE, and none with
// --schedule. The error is one line saying what is wrong.
Expected<PlanOptions> parsePlanArguments(const std::vector<std::string>& args);

// Reads "YYYY-MM-DD HH:MM:SS", optionally with a fraction of a second of one to
// nine digits (".250") and then optionally a space and a UTC offset ("-0500"),
// as a local time of `zone`.
//
// Without an offset, a local time that occurs twice is its first occurrence
// and one that never occurs is refused: in America/New_York,
// "2025-11-02 01:30:00" is 05:30 UTC (at -0400), "2025-03-09 02:30:00" is an
// error. With an offset, the offset must be one the local time has in the
// zone, and picks that occurrence: "2025-11-02 01:30:00 -0500" is 06:30 UTC.
//
// A local time outside the years orbilet-plan takes, 1700 to 2200
// (planLocalBegin up to planLocalEnd), is refused.
Expected<Instant> parsePlanTime(std::string_view text, const TimeZone& zone);

// One activation as local date, time, UTC offset and weekday:
// "2025-11-02 01:30:00 -0400 Sun". An offset with seconds shows them
// ("-045602"). Fractions of a second are not shown.
std::string formatActivation(Instant t, const TimeZone& zone);

// What a run needs from outside.
struct PlanContext {
  const TimeZone& zone;
  Instant now;
  std::function<Expected<std::unique_ptr<ByteSource>>(const std::string& name)> open = openTaskFile;
};

// The whole program after argument splitting. Messages and activations go to
// `out` (as one JSON document with --json, written also for an open failure),
// usage errors and an open failure to `err`. Returns the exit status:
// 0 when every task line was scheduled (or the schedule text was accepted),
// 1 when a line or a directive was skipped or refused, a line was too long or not UTF-8, the
// file was UTF-16 without its mark or reading failed
// (or the schedule text was refused), 2 for a usage error or a file that
// cannot be opened. --help prints the usage to `out` and gives 0; --version
// (without --help) prints "orbilet-plan VERSION (commit COMMIT)" to `out` and
// gives 0. --status gives planStatus's exit status (plan/plan_status.h): 0
// when the state file beside the task file was read, 1 when it is missing,
// unreadable or of another task file's tasks, 2 as above.
int runPlan(const std::vector<std::string>& args, const PlanContext& context, std::ostream& out, std::ostream& err);

}  // namespace orbilet
