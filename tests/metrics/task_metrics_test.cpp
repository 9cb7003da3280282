#include "metrics/task_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>

#include "base/version.h"
#include "schedule/time_zone.h"

namespace orbilet {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

class SetClock final : public WallClock {
 public:
  Instant now() const override { return at.load(); }
  std::atomic<Instant> at{sys_days(2026y / 12 / 16) + 10h};
};

// The samples of a file, by name and labels as written: "name{labels}" ->
// value text; also checks that every sample's family was announced first.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> found;
  std::string announced;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("# TYPE ")) announced = line.substr(7, line.find(' ', 7) - 7);
    if (line.starts_with("#")) continue;
    const std::size_t space = line.rfind(' ');
    const std::string series = line.substr(0, space);
    EXPECT_EQ(series.substr(0, series.find('{')), announced) << line;
    found[series] = line.substr(space + 1);
  }
  return found;
}

struct Rig {
  std::shared_ptr<SetClock> clock = std::make_shared<SetClock>();
  std::atomic<int> changes{0};
  TaskMetrics metrics{clock, fixedZoneSource(utcZone()), [this] { ++changes; }};

  // A load of (schedule, command) lines, all taken by the runner.
  std::vector<TaskHandle> load(std::vector<std::pair<std::string, std::string>> lines, int refused = 0) {
    std::vector<TaskHandle> tasks;
    metrics.beginLoad();
    for (const auto& [schedule, command] : lines) {
      tasks.push_back(metrics.task(schedule, command));
      metrics.accept(tasks.back());
    }
    metrics.endLoad(static_cast<int>(lines.size()), refused);
    return tasks;
  }
  std::map<std::string, std::string> file() const { return samples(metrics.text()); }
};

const std::string daily = R"({schedule="0 3 * * *",command="backup"})";
const std::string minute = R"({schedule="* * * * *",command="exit 3"})";

TEST(TaskMetrics, RunsGiveCountsLastTimesAndExitCodes) {
  Rig rig;
  std::vector<TaskHandle> t = rig.load({{"0 3 * * *", "backup"}, {"* * * * *", "exit 3"}}, 2);
  auto before = rig.file();
  EXPECT_EQ(before["orbilet_task_runs_total" + daily], "0");
  EXPECT_EQ(before.count("orbilet_task_last_success_timestamp_seconds" + daily), 0u);
  EXPECT_EQ(before.count("orbilet_task_last_exit_code" + daily), 0u);
  EXPECT_EQ(before["orbilet_task_next_activation_timestamp_seconds" + daily],
            std::to_string(sys_seconds(sys_days(2026y / 12 / 17) + 3h).time_since_epoch().count()));
  EXPECT_EQ(before["orbilet_tasks_loaded"], "2");
  EXPECT_EQ(before["orbilet_task_lines_refused"], "2");
  EXPECT_EQ(before["orbilet_last_load_opened"], "1");

  rig.clock->at = sys_days(2026y / 12 / 16) + 10h + 1min;
  const RunStart ok = rig.metrics.runStarted(t[0]);
  const RunStart bad = rig.metrics.runStarted(t[1]);
  EXPECT_EQ(rig.file()["orbilet_task_runs_in_progress" + daily], "1");
  rig.clock->at = sys_days(2026y / 12 / 16) + 10h + 1min + 500ms;
  rig.metrics.runEnded(t[0], ok, {false, 0});
  rig.metrics.runEnded(t[1], bad, {true, 3});
  auto after = rig.file();
  const std::string started = std::to_string((sys_days(2026y / 12 / 16) + 10h + 1min).time_since_epoch() / 1s);
  EXPECT_EQ(after["orbilet_task_runs_total" + daily], "1");
  EXPECT_EQ(after["orbilet_task_failures_total" + daily], "0");
  EXPECT_EQ(after["orbilet_task_failures_total" + minute], "1");
  EXPECT_EQ(after["orbilet_task_last_start_timestamp_seconds" + daily], started);
  EXPECT_EQ(after["orbilet_task_last_end_timestamp_seconds" + daily], started + ".5");
  EXPECT_EQ(after["orbilet_task_last_success_timestamp_seconds" + daily], started + ".5");
  EXPECT_EQ(after.count("orbilet_task_last_success_timestamp_seconds" + minute), 0u);
  EXPECT_EQ(after["orbilet_task_last_exit_code" + minute], "3");
  EXPECT_EQ(after["orbilet_task_runs_in_progress" + daily], "0");
  EXPECT_EQ(after.count("orbilet_task_last_duration_seconds" + daily), 1u);

  // A run that could not start has no exit code, and a missed activation
  // is a failure.
  rig.metrics.runEnded(t[1], rig.metrics.runStarted(t[1]), {true, std::nullopt});
  rig.metrics.runMissed(t[1]);
  rig.metrics.passedOver(t[0], 4);
  after = rig.file();
  EXPECT_EQ(after.count("orbilet_task_last_exit_code" + minute), 0u);
  EXPECT_EQ(after["orbilet_task_failures_total" + minute], "3");
  EXPECT_EQ(after["orbilet_task_missed_runs_total" + daily], "4");
  EXPECT_EQ(after["orbilet_task_late_runs_total" + daily], "1");
}

TEST(TaskMetrics, AReloadKeepsTheLinesItKeepsAndDropsTheOthers) {
  Rig rig;
  std::vector<TaskHandle> t = rig.load({{"0 3 * * *", "backup"}, {"* * * * *", "exit 3"}});
  rig.metrics.runEnded(t[0], rig.metrics.runStarted(t[0]), {false, 0});
  rig.metrics.runEnded(t[1], rig.metrics.runStarted(t[1]), {true, 3});
  const auto kept = rig.file()["orbilet_task_last_success_timestamp_seconds" + daily];

  // The same line twice is one series; a changed command is a new task.
  rig.load({{"0 3 * * *", "backup"}, {"* * * * *", "exit 4"}, {"0 3 * * *", "backup"}});
  auto after = rig.file();
  EXPECT_EQ(after["orbilet_task_runs_total" + daily], "1");
  EXPECT_EQ(after["orbilet_task_last_success_timestamp_seconds" + daily], kept);
  EXPECT_EQ(after.count("orbilet_task_runs_total" + minute), 0u);
  EXPECT_EQ(after[R"(orbilet_task_runs_total{schedule="* * * * *",command="exit 4"})"], "0");
  EXPECT_EQ(after["orbilet_tasks_loaded"], "3");

  // A run of a task that left ends without a trace in the file.
  rig.metrics.runEnded(t[1], rig.metrics.runStarted(t[1]), {true, 3});
  EXPECT_EQ(rig.file().count("orbilet_task_runs_total" + minute), 0u);

  // A load that cannot open the file keeps the tasks in force.
  rig.clock->at = sys_days(2026y / 12 / 16) + 11h;
  rig.metrics.loadFailed();
  after = rig.file();
  EXPECT_EQ(after["orbilet_last_load_opened"], "0");
  EXPECT_EQ(after["orbilet_last_load_timestamp_seconds"],
            std::to_string((sys_days(2026y / 12 / 16) + 11h).time_since_epoch() / 1s));
  EXPECT_EQ(after["orbilet_task_runs_total" + daily], "1");
}

// Once the runner has given a task its next activation, the file tells that
// one, not the first on the clock: after a step back of the clock the runner
// does not run again what ran, and the file must not say it will.
TEST(TaskMetrics, TheNextActivationIsTheOneTheRunnerGave) {
  Rig rig;
  std::vector<TaskHandle> t = rig.load({{"0 3 * * *", "backup"}});
  const std::string next = "orbilet_task_next_activation_timestamp_seconds" + daily;
  const auto secondsOf = [](Instant i) { return std::to_string(duration_cast<seconds>(i.time_since_epoch()).count()); };
  EXPECT_EQ(rig.file()[next], secondsOf(sys_days(2026y / 12 / 17) + 3h));
  rig.metrics.scheduled(t[0], sys_days(2026y / 12 / 18) + 3h);
  EXPECT_EQ(rig.file()[next], secondsOf(sys_days(2026y / 12 / 18) + 3h));
  rig.metrics.scheduled(t[0], std::nullopt);
  EXPECT_EQ(rig.file().count(next), 0u);
}

// The last activation that came due, run or not: the instant the caller
// gives (the activation's own, the same across a fleet), or the clock's now
// when it has none; absent until one came due.
TEST(TaskMetrics, TheLastDueActivationIsTheLatestToldWhateverBecameOfIt) {
  Rig rig;
  std::vector<TaskHandle> t = rig.load({{"0 3 * * *", "backup"}, {"* * * * *", "exit 3"}});
  const std::string family = "orbilet_task_last_due_timestamp_seconds";
  EXPECT_EQ(rig.file().count(family + daily), 0u);
  EXPECT_NE(rig.metrics.text().find("# HELP " + family +
                                    " When the task last came due, whether it ran or not.\n# TYPE " + family +
                                    " gauge\n"),
            std::string::npos);

  // Each is told to the writer, though nothing else in the file changes: a
  // machine of a fleet that loses every claim starts no run, and its file
  // must still move on.
  const int before = rig.changes;
  rig.metrics.cameDue(t[0], sys_days(2026y / 12 / 16) + 3h);
  rig.clock->at = sys_days(2026y / 12 / 16) + 10h + 2min + 15s;
  rig.metrics.cameDue(t[1], std::nullopt);
  EXPECT_EQ(rig.changes, before + 2);
  auto file = rig.file();
  EXPECT_EQ(file[family + daily], "1797390000");
  EXPECT_EQ(file[family + minute], "1797415335");
  // Nothing else moved: no run, no failure.
  EXPECT_EQ(file["orbilet_task_runs_total" + daily], "0");
  EXPECT_EQ(file["orbilet_task_failures_total" + minute], "0");

  rig.metrics.cameDue(t[0], sys_days(2026y / 12 / 17) + 3h);
  EXPECT_EQ(rig.file()[family + daily], "1797476400");
}

TEST(TaskMetrics, EveryChangeIsToldAndANeverDueTaskHasNoNextActivation) {
  Rig rig;
  std::vector<TaskHandle> t = rig.load({{"0 0 31 2 *", "never"}});
  EXPECT_EQ(rig.changes, 1);
  rig.metrics.runEnded(t[0], rig.metrics.runStarted(t[0]), {false, 0});
  rig.metrics.passedOver(t[0], 0);
  rig.metrics.runMissed(t[0]);
  rig.metrics.loadFailed();
  EXPECT_EQ(rig.changes, 6);
  EXPECT_EQ(rig.file().count(
                R"(orbilet_task_next_activation_timestamp_seconds{schedule="0 0 31 2 *",command="never"})"),
            0u);

  // The families, each announced once, in their fixed order.
  std::vector<std::string> families;
  std::istringstream lines(rig.metrics.text());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# TYPE ")) families.push_back(line.substr(7));
  }
  EXPECT_EQ(families, (std::vector<std::string>{
                          "orbilet_task_runs_total counter",
                          "orbilet_task_failures_total counter",
                          "orbilet_task_last_start_timestamp_seconds gauge",
                          "orbilet_task_last_end_timestamp_seconds gauge",
                          "orbilet_task_last_success_timestamp_seconds gauge",
                          "orbilet_task_last_duration_seconds gauge",
                          "orbilet_task_last_exit_code gauge",
                          "orbilet_task_runs_in_progress gauge",
                          "orbilet_task_next_activation_timestamp_seconds gauge",
                          "orbilet_task_missed_runs_total counter",
                          "orbilet_task_late_runs_total counter",
                          "orbilet_task_time_limit_endings_total counter",
                          "orbilet_task_overlap_skips_total counter",
                          "orbilet_task_fleet_skips_total counter",
                          "orbilet_task_last_due_timestamp_seconds gauge",
                          "orbilet_tasks_loaded gauge",
                          "orbilet_task_lines_refused gauge",
                          "orbilet_last_load_timestamp_seconds gauge",
                          "orbilet_last_load_opened gauge",
                          "orbilet_build_info gauge",
                      }));
}

// The version and commit of the writer, from the start, before any load.
TEST(TaskMetrics, TheBuildThatWritesTheFile) {
  Rig rig;
  const std::string text = rig.metrics.text();
  const std::string expected = "# HELP orbilet_build_info The version of orbilet that writes this file.\n"
                               "# TYPE orbilet_build_info gauge\n"
                               "orbilet_build_info{version=\"" +
                               std::string(orbiletVersion()) + "\",commit=\"" + std::string(orbiletCommit()) +
                               "\"} 1\n";
  EXPECT_TRUE(text.ends_with(expected)) << text;
}

}  // namespace
}  // namespace orbilet
