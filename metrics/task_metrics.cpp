/*
 * Keeps running counts and last times for tasks and turns them into metrics text. A load fills a
 * staging list through beginLoad, task and accept, and endLoad swaps it in for the list that
 * text() reads. Runs hold a shared handle to their task's record and report starts, ends, skips
 * and misses through it; these reports change the counts under mu_, release it, then call the
 * change callback. Because task() hands back an existing record for the same schedule and command,
 * counts carry over from one load to the next.
 */
#include "metrics/task_metrics.h"

#include <utility>

#include "base/version.h"
#include "metrics/exposition.h"
#include "schedule/next_activation.h"

namespace orbilet {

// What a task's runs have done so far.
struct TaskCounts {
  std::uint64_t runs = 0;
  std::uint64_t failures = 0;
  // Counts activations that never ran, while `late` counts the one started late after a step, so a
  // single step can raise both.
  std::uint64_t missed = 0;
  std::uint64_t late = 0;
  std::uint64_t timeLimitEndings = 0;
  std::uint64_t overlapSkips = 0;
  std::uint64_t fleetSkips = 0;
  // Up at runStarted and down at runEnded, so it can exceed 1 when runs of one task overlap.
  int going = 0;
  // Empty until the event first happens, and text() then leaves the sample out instead of writing
  // a zero time.
  std::optional<Instant> lastStart, lastEnd, lastSuccess;
  std::optional<double> lastDuration;
  std::optional<std::uint32_t> exitCode;
  std::optional<Instant> lastDue;
  // The next activation as the runner gave it, once it has.
  bool nextTold = false;
  // Empty has two meanings that nextTold separates: with it false the runner has not spoken yet,
  // with it true the task has no further activation.
  std::optional<Instant> next;
};

// The labels and schedule are fixed when the record is made; the counts are
// guarded by the TaskMetrics' lock, and reached through TaskMetrics::counts,
// which the analysis lets be called only with that lock held.
class TaskRecord {
 public:
  // Inside the initialisers the bare names are the parameters, not the members they shadow, so
  // each move takes from the argument.
  TaskRecord(std::string key, std::string labels, std::optional<MatchSchedule> schedule)
      : key(std::move(key)), labels(std::move(labels)), schedule(std::move(schedule)) {}

  // Being const, these three can be read without the lock, which text() relies on when it formats
  // after releasing mu_.
  const std::string key;
  const std::string labels;
  const std::optional<MatchSchedule> schedule;

 private:
  friend class TaskMetrics;
  TaskCounts counts_;
};

namespace {

// Schedule and command apart, whatever bytes they hold.
std::string keyOf(const std::string& scheduleText, const std::string& command) {
  std::string key = scheduleText;
  // The separator keeps different pairs from joining to the same key: without it, schedule "1 "
  // with command "23" and schedule "1 2" with command "3" would both give "1 23". It is appended
  // as a char because a "\0" literal would count as an empty string and add nothing.
  key += '\0';
  key += command;
  return key;
}

// Keeps the fraction: an instant 1500 ms after the epoch gives 1.5.
double unixSeconds(Instant t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

}  // namespace

TaskMetrics::TaskMetrics(std::shared_ptr<WallClock> clock, std::shared_ptr<ZoneSource> zones,
                         std::function<void()> changed)
    : clock_(std::move(clock)), zones_(std::move(zones)), changed_(std::move(changed)) {}

TaskMetrics::~TaskMetrics() = default;

// Gives a mutable reference from a const method, since a const shared_ptr does not make its target
// const. The reference must not be used after mu_ is released.
TaskCounts& TaskMetrics::counts(const TaskHandle& task) const { return task->counts_; }

void TaskMetrics::changed() {
  // Calling an empty std::function throws, so a TaskMetrics built without a callback skips the
  // call. Callers leave their lock's scope first, which lets the callback take mu_ itself, for
  // instance through text().
  if (changed_) changed_();
}

void TaskMetrics::beginLoad() {
  MutexLock hold(mu_);
  // Drops whatever a load that never reached endLoad left behind. The tasks in force are
  // untouched, so text() goes on listing them during the load.
  loading_.clear();
  loadingByKey_.clear();
}

TaskHandle TaskMetrics::task(const std::string& scheduleText, const std::string& command) {
  std::string key = keyOf(scheduleText, command);
  {
    MutexLock hold(mu_);
    // The staging map comes first so that a second identical line in the same file shares the
    // record its first line was accepted with.
    if (auto it = loadingByKey_.find(key); it != loadingByKey_.end()) return it->second;
    if (auto it = byKey_.find(key); it != byKey_.end()) return it->second;
  }
  // Parsed with the lock released, so runs can report meanwhile. A schedule that does not parse
  // still yields a record, only without the means to work out a next activation itself.
  Expected<MatchSchedule> parsed = parseSchedule(scheduleText);
  std::string labels =
      "{schedule=\"" + labelValue(scheduleText) + "\",command=\"" + labelValue(commandLabelText(command)) + "\"}";
  return std::make_shared<TaskRecord>(std::move(key), std::move(labels),
                                      parsed ? std::optional<MatchSchedule>(*parsed) : std::nullopt);
}

void TaskMetrics::accept(const TaskHandle& task) {
  MutexLock hold(mu_);
  // A duplicate line finds its key already present and is not listed again, so two identical lines
  // give one set of samples.
  if (loadingByKey_.emplace(task->key, task).second) loading_.push_back(task);
}

void TaskMetrics::endLoad(int registered, int refused) {
  {
    MutexLock hold(mu_);
    // A task missing from the new list vanishes from text(), but a run still going holds its
    // handle and can report its end to the record harmlessly.
    tasks_ = std::move(loading_);
    byKey_ = std::move(loadingByKey_);
    // A moved-from container is valid but its contents are unspecified, so clearing makes the
    // staging state certainly empty.
    loading_.clear();
    loadingByKey_.clear();
    registered_ = registered;
    refused_ = refused;
    lastLoad_ = clock_->now();
    lastLoadOpened_ = true;
  }
  changed();
}

void TaskMetrics::loadFailed() {
  {
    MutexLock hold(mu_);
    lastLoad_ = clock_->now();
    // The registered and refused numbers keep the values of the last completed load.
    lastLoadOpened_ = false;
  }
  changed();
}

RunStart TaskMetrics::runStarted(const TaskHandle& task) {
  // Both clocks are read before waiting for the lock, so contention does not shift the recorded
  // start.
  RunStart start{clock_->now(), std::chrono::steady_clock::now()};
  {
    MutexLock hold(mu_);
    TaskCounts& c = counts(task);
    ++c.runs;
    ++c.going;
    c.lastStart = start.wall;
  }
  changed();
  return start;
}

void TaskMetrics::runEnded(const TaskHandle& task, const RunStart& start, const RunEnd& end) {
  const Instant now = clock_->now();
  // Taken from the steady clock, so a step of the wall clock during the run cannot make the
  // duration wrong or negative.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start.steady).count();
  {
    MutexLock hold(mu_);
    TaskCounts& c = counts(task);
    // Needs exactly one runStarted before it for the same task, or the number in progress drifts.
    --c.going;
    c.lastEnd = now;
    c.lastDuration = took;
    // Overwrites even with nothing, so a run without an exit code removes the sample instead of
    // leaving the previous run's code standing.
    c.exitCode = end.exitCode;
    if (end.timeLimit) ++c.timeLimitEndings;
    if (end.failed) {
      ++c.failures;
    } else {
      c.lastSuccess = now;
    }
  }
  changed();
}

void TaskMetrics::runMissed(const TaskHandle& task) {
  {
    MutexLock hold(mu_);
    TaskCounts& c = counts(task);
    // Neither runs nor lastEnd moves, so failures can exceed runs.
    ++c.failures;
  }
  changed();
}

void TaskMetrics::overlapSkipped(const TaskHandle& task) {
  {
    MutexLock hold(mu_);
    ++counts(task).overlapSkips;
  }
  changed();
}

void TaskMetrics::fleetSkipped(const TaskHandle& task) {
  {
    MutexLock hold(mu_);
    ++counts(task).fleetSkips;
  }
  changed();
}

void TaskMetrics::passedOver(const TaskHandle& task, std::int64_t missed) {
  {
    MutexLock hold(mu_);
    TaskCounts& c = counts(task);
    ++c.late;
    // With `missed` at 3, late rises by 1 and missed by 3. The argument must not be negative,
    // because the cast would wrap it to a huge unsigned number.
    c.missed += static_cast<std::uint64_t>(missed);
  }
  changed();
}

void TaskMetrics::missedWhileStopped(const TaskHandle& task, std::int64_t missed) {
  {
    MutexLock hold(mu_);
    counts(task).missed += static_cast<std::uint64_t>(missed);
  }
  changed();
}

void TaskMetrics::cameDue(const TaskHandle& task, std::optional<Instant> due) {
  const Instant at = due ? *due : clock_->now();
  {
    MutexLock hold(mu_);
    TaskCounts& c = counts(task);
    c.lastDue = at;
  }
  changed();
}

void TaskMetrics::scheduled(const TaskHandle& task, std::optional<Instant> next) {
  {
    MutexLock hold(mu_);
    TaskCounts& c = counts(task);
    // Set even when `next` is empty, so that text() stops computing its own answer for a task that
    // has no more activations.
    c.nextTold = true;
    c.next = next;
  }
  changed();
}

std::string TaskMetrics::text() const {
  // What changes is copied under the lock; the text is made outside it.
  struct Row {
    TaskHandle task;
    TaskCounts c;
  };
  std::vector<Row> rows;
  int registered, refused;
  std::optional<Instant> lastLoad;
  bool opened;
  {
    MutexLock hold(mu_);
    rows.reserve(tasks_.size());
    // The copied handle keeps the record, and so its labels and schedule, alive if a load drops
    // the task while the text is being made.
    for (const TaskHandle& t : tasks_) rows.push_back({t, counts(t)});
    registered = registered_;
    refused = refused_;
    lastLoad = lastLoad_;
    opened = lastLoadOpened_;
  }
  // One instant and one zone serve every row, so computed next activations agree with each other
  // even if the zone changes meanwhile.
  const Instant now = clock_->now();
  const ZonePtr zone = zones_->current();

  Exposition out;
  // Twelve samples a task, each its family's name, labels and value: one
  // allocation for a file of megabytes.
  std::size_t labels = 0;
  for (const Row& row : rows) labels += row.task->labels.size();
  out.reserve(12 * (labels + 80 * rows.size()) + 4096);
  using Value = std::optional<double>;
  // Writes the family's header once, then a sample for each task that has a value. The header
  // appears even when no task has one.
  auto family = [&](std::string_view name, std::string_view help, MetricType type, auto value) {
    out.family(name, help, type);
    for (const Row& row : rows) {
      const Value v = value(row);
      if (v) out.sample(name, row.task->labels, *v);
    }
  };
  auto time = [](const std::optional<Instant>& t) { return t ? Value(unixSeconds(*t)) : Value(); };
  family("orbilet_task_runs_total", "Runs of the task started.", MetricType::counter,
         [](const Row& r) { return Value(double(r.c.runs)); });
  family("orbilet_task_failures_total", "Runs of the task that ended with an error.", MetricType::counter,
         [](const Row& r) { return Value(double(r.c.failures)); });
  family("orbilet_task_last_start_timestamp_seconds", "When the task's last run started.", MetricType::gauge,
         [&](const Row& r) { return time(r.c.lastStart); });
  family("orbilet_task_last_end_timestamp_seconds", "When the task's last run ended.", MetricType::gauge,
         [&](const Row& r) { return time(r.c.lastEnd); });
  family("orbilet_task_last_success_timestamp_seconds", "When a run of the task last ended without an error.",
         MetricType::gauge, [&](const Row& r) { return time(r.c.lastSuccess); });
  family("orbilet_task_last_duration_seconds", "How long the task's last run took.", MetricType::gauge,
         [](const Row& r) { return r.c.lastDuration; });
  family("orbilet_task_last_exit_code", "The exit code of the task's last run.", MetricType::gauge,
         [](const Row& r) { return r.c.exitCode ? Value(double(*r.c.exitCode)) : Value(); });
  family("orbilet_task_runs_in_progress", "Runs of the task going now.", MetricType::gauge,
         [](const Row& r) { return Value(double(r.c.going)); });
  family("orbilet_task_next_activation_timestamp_seconds", "When the task next comes due.", MetricType::gauge,
         [&](const Row& r) {
           // The runner's own, once it has given one; until then (while a
           // load builds the runner) the first on the clock.
           if (r.c.nextTold) return time(r.c.next);
           // No sample for a schedule that did not parse, as there is nothing to compute from.
           if (!r.task->schedule) return Value();
           const std::optional<Instant> next = nextActivation(*r.task->schedule, now, *zone);
           return next ? Value(unixSeconds(*next)) : Value();
         });
  family("orbilet_task_missed_runs_total",
         "Activations of the task not run because the clock stepped past them or no daemon ran.", MetricType::counter,
         [](const Row& r) { return Value(double(r.c.missed)); });
  family("orbilet_task_late_runs_total", "Runs of the task started late because the clock stepped past them.",
         MetricType::counter, [](const Row& r) { return Value(double(r.c.late)); });
  family("orbilet_task_time_limit_endings_total", "Runs of the task ended by its time limit.", MetricType::counter,
         [](const Row& r) { return Value(double(r.c.timeLimitEndings)); });
  family("orbilet_task_overlap_skips_total",
         "Activations of the task not run because its previous run was still going (overlap skip).",
         MetricType::counter, [](const Row& r) { return Value(double(r.c.overlapSkips)); });
  family("orbilet_task_fleet_skips_total",
         "Activations of the task not run here because another machine of the fleet ran them.", MetricType::counter,
         [](const Row& r) { return Value(double(r.c.fleetSkips)); });
  family("orbilet_task_last_due_timestamp_seconds", "When the task last came due, whether it ran or not.",
         MetricType::gauge, [&](const Row& r) { return time(r.c.lastDue); });

  auto single = [&](std::string_view name, std::string_view help, Value value) {
    out.family(name, help, MetricType::gauge);
    if (value) out.sample(name, "", *value);
  };
  single("orbilet_tasks_loaded", "Tasks in force since the last load.", double(registered));
  single("orbilet_task_lines_refused", "Lines of the task file refused at the last load.", double(refused));
  single("orbilet_last_load_timestamp_seconds", "When the task file was last loaded or tried.", time(lastLoad));
  // Before any load has been tried there is no sample, which keeps "not tried yet" apart from the
  // 0 of a failed opening.
  single("orbilet_last_load_opened", "1 when the last load could open the task file, else 0.",
         lastLoad ? Value(opened ? 1.0 : 0.0) : Value());
  // Which build writes the file, as a label pair beside a constant 1, so that
  // a query can join it to the other series or count the versions in use.
  out.family("orbilet_build_info", "The version of orbilet that writes this file.", MetricType::gauge);
  out.sample("orbilet_build_info",
             "{version=\"" + labelValue(orbiletVersion()) + "\",commit=\"" + labelValue(orbiletCommit()) + "\"}", 1);
  return out.text();
}

}  // namespace orbilet
