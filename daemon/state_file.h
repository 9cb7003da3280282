#pragma once
// The state file "orbilet.state" in the task folder: for each task, known by
// its schedule text and its command as the metrics know it, the activation
// its last run was started for and when that run started, so that a daemon
// started later can tell which activations passed while none was running,
// and how its last run ended, for orbilet-plan --status.
// JSON, replaced whole at each write, so that a kill at any moment leaves
// the previous file in force, never a part; hidden on Windows, as the lock
// is.
//
//   {"version":1,"tasks":[
//   {"schedule":"0 3 * * *","command":"backup.cmd","lastDue":"2026-12-16T03:00:00Z",...,
//    "lastRun":{"start":"2026-12-16T03:00:00.004Z","end":"2026-12-16T03:02:10.350Z","exitCode":0,"result":"ok"}},
//   ...
//   ]}
//
// Members that a reader does not know (of the file or of a task) are passed
// over, so that a later orbilet may add some and this one still reads the
// file; a change that this one could not read takes a new format version.
// "lastRun" came so, within version 1: a file without it is read as one of
// tasks whose runs' ends are not known, and a reader without it passes over
// it. A "lastRun" whose result this orbilet does not know is passed over too.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "launch/process.h"
#include "metrics/metrics_file.h"
#include "schedule/time_zone.h"

namespace orbilet {

inline constexpr std::string_view stateFileName = "orbilet.state";
inline constexpr int stateFormatVersion = 1;

// A task as the state file knows it.
struct StateKey {
  std::string scheduleText;  // fields 1 to 5 joined by single spaces
  std::string command;
  auto operator<=>(const StateKey&) const = default;
};

// How a run ended, as the state file and orbilet-plan --status name it.
enum class RunOutcome {
  ok,          // "ok": exit code 0
  failed,      // "failed": another exit code, a signal, its output cut, its end not learnt
  ended,       // "ended": by its time limit, by the next run (overlap=replace) or by the stop
  notStarted,  // "not started": the command could not be started, or orbilet was stopping
  skipped,     // "skipped": not run here: its run before was still going, the fleet ran it or did not answer
};

// "ok", "failed", "ended", "not started", "skipped".
std::string_view runOutcomeText(RunOutcome outcome);
// The outcome of one of those texts; none for any other.
std::optional<RunOutcome> runOutcomeOf(std::string_view text);

// How a run that was started came out.
RunOutcome runOutcome(const RunResult& result);

// The last run of a task: when its activation came due (as TaskState's
// lastStart) and when it was done with, its exit code when it had one, and
// how it ended. A run that was not run (skipped, not started) ends where it
// starts.
struct LastRun {
  Instant start;
  Instant end;
  std::optional<std::uint32_t> exitCode;
  RunOutcome outcome = RunOutcome::ok;
  bool operator==(const LastRun&) const = default;
};

// What the state file holds of one task.
struct TaskState {
  StateKey task;
  // Up to where its activations were done with, kept to the second: the
  // last that came due while a daemon ran (whatever became of it), or, for
  // a task none has come due for yet, when it was first loaded.
  Instant lastDue;
  // The wall clock when that activation came due, kept to the millisecond;
  // none for a task first loaded.
  std::optional<Instant> lastStart;
  // The last run that ended, none before the first (or in a file written
  // before runs' ends were kept). A run still going has a lastStart after
  // this start.
  std::optional<LastRun> lastRun = std::nullopt;
  bool operator==(const TaskState&) const = default;
};

// The file's whole text for `tasks`, in the order given. Times are written
// in UTC ("2026-12-16T03:00:00Z"); a command that is not UTF-8 throughout
// is written in base64 as "commandBase64", so that its bytes come back as
// they were.
std::string renderState(const std::vector<TaskState>& tasks);

// Calls `each` with the state of each task in turn: one at a time, so that
// the state of many thousands of tasks is never copied whole.
using StateSource = std::function<void(const std::function<void(const TaskState&)>& each)>;
// The same text for the tasks `source` visits, in its order.
std::string renderState(const StateSource& source);

// The tasks that the text of a state file holds, in the file's order, or the
// reason it cannot be read, worded to follow "Could not read orbilet.state: "
// ("it is empty", "it is not JSON (unreadable from byte 12)", "it is in
// format version 2, and this orbilet reads version 1", "task 3 has no
// \"lastDue\"", "task 3's \"lastStart\" is not a time: '...'"). One damaged
// task spoils the whole file: what else it holds may be damaged too.
Expected<std::vector<TaskState>> readState(std::string_view text);

// readState of the file at `path` (relative to the working directory). A
// missing file is an error of kind ErrorKind::absent, which the caller may
// word its own way (a first start has none); one that cannot be opened or
// read gives the system's reason. Any thread may call it.
Expected<std::vector<TaskState>> loadStateFile(const std::string& path);

// The line the daemon logs when the state file it found cannot be read.
std::string stateReadWarning(const Error& error);

// The state that the writer renders: the records a state file held at start,
// until the daemon's tasks in force take their place (follow). Any thread
// may call every operation.
class StateRecords {
 public:
  // `changed` is told after every change (the writer's MetricsFile::changed),
  // on the thread that made it and with no lock held; it must return quickly.
  explicit StateRecords(std::function<void()> changed = {});
  StateRecords(const StateRecords&) = delete;
  StateRecords& operator=(const StateRecords&) = delete;

  // What a state file held, in place of all kept so far: for the start,
  // before the first load. Not a change (the file holds it already); of two
  // records of one task (identical lines) the one done with the latest is
  // kept.
  void restore(const std::vector<TaskState>& tasks) EXCLUDES(mu_);
  // The record of one task among those restored, if there is one.
  std::optional<TaskState> find(const StateKey& task) const EXCLUDES(mu_);
  // From now on the state is what `source` gives (the tasks in force, each
  // holding its own record), and the records restored are let go: tasks
  // that left the task file leave the state. A change. `source` is called
  // without this object's lock, on the writer's thread.
  void follow(StateSource source) EXCLUDES(mu_);
  // What the source gives has changed (an activation came due).
  void touched();
  // A run of `task` has ended (or was not run): kept beside the source's
  // records, so that a task costs nothing more until it runs, and given
  // with its state by visit until the task leaves the state. A change.
  void ran(const StateKey& task, const LastRun& run) EXCLUDES(mu_);
  // The state as it stands, task by task: the source's, or the records
  // restored, ordered by schedule text and then command; each with its last
  // run. One visit at a time: the runs of tasks that a visit of the source
  // does not give are let go after it.
  void visit(const std::function<void(const TaskState&)>& each) const EXCLUDES(visitMu_, mu_);
  // The same, whole.
  std::vector<TaskState> snapshot() const EXCLUDES(visitMu_, mu_);

 private:
  void changed();
  // The run kept for `task`, marked as seen by the visit under way.
  std::optional<LastRun> runOf(const StateKey& task) const REQUIRES(mu_);

  struct KeptRun {
    LastRun run;
    std::uint64_t seen;  // the last visit that gave its task
  };

  const std::function<void()> changed_;
  mutable Mutex mu_;
  mutable Mutex visitMu_ ACQUIRED_BEFORE(mu_);
  std::map<StateKey, TaskState> tasks_ GUARDED_BY(mu_);
  StateSource source_ GUARDED_BY(mu_);
  mutable std::map<StateKey, KeptRun> runs_ GUARDED_BY(mu_);
  mutable std::uint64_t visits_ GUARDED_BY(mu_) = 0;
};

// The parts of the writer of the state file at `path` (stateFileName in the
// task folder) that are the state file's own: its text rendered from
// `records`, put in place whole by replaceFile (hidden on Windows) and named
// in a warning by its path ("Warning: Could not write orbilet.state: ...").
// The caller adds `warn`, `threads` and `interval`, starts the MetricsFile,
// tells it of each change and stops it when the daemon stops, so that the
// last runs' starts are written.
MetricsFileParts stateFileParts(std::shared_ptr<const StateRecords> records, const std::string& path);

}  // namespace orbilet
