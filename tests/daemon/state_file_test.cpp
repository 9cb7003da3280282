/*
 * Checks how the daemon's task state goes to text and back, how it is held in memory and how it
 * reaches the disk. The text tests feed hand-written JSON to `readState` and compare the exact
 * error, or render states and read them back. The records tests follow one path: `restore` takes
 * what a file held, `follow` hands over to a live walk of the tasks in force, and `snapshot` gives
 * what would be written. The folder tests join these to a real writer: a change in the records
 * wakes it, it renders their snapshot, and `stop` flushes what is still pending.
 */
#include "daemon/state_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics_file.h"
#include "tests/base/temp_folder_testing.h"

namespace orbilet {

// For gtest's messages.
void PrintTo(const TaskState& state, std::ostream* out) {
  *out << "[" << state.task.scheduleText << "] -> " << state.task.command << " due "
       << state.lastDue.time_since_epoch().count() << " started "
       << (state.lastStart ? std::to_string(state.lastStart->time_since_epoch().count()) : std::string("never"));
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

// The date and time are UTC, as the "Z" in the files is: `at(2026y / 12 / 16, 3h, 0min, 0s, 12ms)`
// is 2026-12-16T03:00:00.012Z.
Instant at(year_month_day date, hours h, minutes m, seconds s = 0s, milliseconds ms = 0ms) {
  return Instant(sys_days(date)) + h + m + s + ms;
}

using testing_support::contents;

// For the tests that need a real file. `path()` gives a string, not a `fs::path`, because the code
// under test takes one and a test appends ".new" to it.
class StateFileDir : public testing_support::TempFolder {
 protected:
  StateFileDir() : TempFolder("state") {}
  std::string path() const { return (dir_ / "orbilet.state").string(); }
};

TEST(StateFile, ReadsWhatItCanAndSaysWhyNot) {
  // One valid task object, in its own braces, so that cases can put it in a list or alter a copy
  // of it. `expected` below is the same task as a value, and the two must be changed together.
  const std::string task = R"({"schedule":"0 3 * * *","command":"backup.cmd","lastDue":"2026-12-16T03:00:00Z",)"
                           R"("lastStart":"2026-12-16T03:00:00.012Z"})";
  const TaskState expected{{"0 3 * * *", "backup.cmd"},
                           at(2026y / 12 / 16, 3h, 0min),
                           at(2026y / 12 / 16, 3h, 0min, 0s, 12ms)};
  // Supplies the braces of the file and of its single task, so a case passes bare members.
  auto oneTask = [](const std::string& members) { return R"({"version":1,"tasks":[{)" + members + "}]}"; };
  // Errors count from one: in the damaged text the stray "}" has 22 bytes before it and is
  // reported as byte 23, and a 3 after one good task is task 2. A faulty "command" or
  // "commandBase64" is reported even though those cases lack "lastDue" too, so the order in which
  // fields are checked shows in the result. Nine digits of fraction are the limit, down to a
  // nanosecond; a tenth is refused, not rounded.
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: read as `expected`, once
  } cases[] = {
      {"empty", "", "it is empty"},
      {"blank", " \r\n", "it is empty"},
      {"cut short", R"({"version":1,"tasks":[)", "it is not JSON (it breaks off at its end)"},
      {"damaged", R"({"version":1,"tasks":[}]})", "it is not JSON (unreadable from byte 23)"},
      {"not an object", "[1]", "it is JSON but not an object"},
      {"no version", R"({"tasks":[]})", "it names no format version"},
      {"version as text", R"({"version":"1","tasks":[]})", "it names no format version"},
      {"later version", R"({"version":2,"tasks":[]})", "it is in format version 2, and this orbilet reads version 1"},
      {"no tasks", R"({"version":1})", "it holds no list of tasks"},
      {"task not an object", R"({"version":1,"tasks":[)" + task + ",3]}", "task 2 is not an object"},
      {"task missing a field", oneTask(R"("schedule":"* * * * *","command":"x","lastStart":"2026-12-16T03:00:00Z")"),
       "task 1 has no \"lastDue\""},
      {"field of another type", oneTask(R"("schedule":"* * * * *","command":7)"), "task 1's \"command\" is not a text"},
      {"day that is not", oneTask(R"("schedule":"* * * * *","command":"x","lastDue":"2026-02-30T03:00:00Z")"),
       "task 1's \"lastDue\" is not a time: '2026-02-30T03:00:00Z'"},
      {"time without its zone",
       oneTask(R"("schedule":"* * * * *","command":"x","lastDue":"2026-12-16T03:00:00Z",)"
               R"("lastStart":"2026-12-16T03:00:00")"),
       "task 1's \"lastStart\" is not a time: '2026-12-16T03:00:00'"},
      {"ten digits of fraction",
       oneTask(R"("schedule":"* * * * *","command":"x","lastDue":"2026-12-16T03:00:00.0000000001Z")"),
       "task 1's \"lastDue\" is not a time: '2026-12-16T03:00:00.0000000001Z'"},
      {"bad base64", oneTask(R"("schedule":"* * * * *","commandBase64":"%%")"),
       "task 1's \"commandBase64\" is not base64"},
      {"members it does not know",
       R"({"version":1,"written":"later","tasks":[)" + std::string(task).insert(1, R"("lastExit":{"code":3},)") + "]}",
       ""},
      {"laid out by hand", "{\n  \"version\": 1,\n  \"tasks\": [\n    " + task + "\n  ]\n}\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Expected<std::vector<TaskState>> read = readState(c.text);
    // The ASSERTs guard the lines after them: a failed read has no value to dereference, and a
    // successful one no error to quote. A failed ASSERT also leaves the whole test, so later cases
    // are not run.
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error().text();
      EXPECT_EQ(*read, std::vector<TaskState>{expected});
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().text(), c.error);
    }
  }
}

TEST(StateFile, FractionsOfASecondAreRead) {
  // `after` is the offset from 03:00:00 that the text's fraction must give.
  const struct {
    const char* text;
    nanoseconds after;
  } cases[] = {{"2026-12-16T03:00:00.5Z", 500ms}, {"2026-12-16T03:00:00.123456789Z", 123456789ns}};
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"version":1,"tasks":[{"schedule":"* * * * *","command":"x","lastDue":")") +
                             c.text + R"(","lastStart":")" + c.text + "\"}]}";
    Expected<std::vector<TaskState>> read = readState(text);
    ASSERT_TRUE(read.ok()) << read.error().text();
    // The sum is compared in nanoseconds, so a reader that stopped at milliseconds would pass with
    // .5 but fail with .123456789.
    EXPECT_EQ(read->at(0).lastStart, at(2026y / 12 / 16, 3h, 0min) + c.after) << c.text;
  }
}

// The commands are chosen for what is hard to carry in JSON: quotes, a backslash and a byte that
// is not UTF-8. The times add a leap day, a fraction at its upper end and a start that never was.
TEST(StateFile, WhatIsWrittenIsReadBack) {
  const std::vector<TaskState> tasks{
      {{"0 3 * * *", "backup.cmd"}, at(2026y / 12 / 16, 3h, 0min), at(2026y / 12 / 16, 3h, 0min, 0s, 12ms)},
      {{"*/5 * * * *", R"(echo "a\b" > out.txt)"},
       at(2000y / 2 / 29, 23h, 55min),
       at(2000y / 2 / 29, 23h, 59min, 59s, 999ms)},
      // Not UTF-8: a task file saved in a code page.
      {{"* * * * *", "echo caf\xE9"}, at(2026y / 1 / 1, 0h, 0min), at(2026y / 1 / 1, 0h, 1min, 2s)},
      // Loaded, never come due: known since its load.
      {{"0 3 * * 1", "weekly.cmd"}, at(2026y / 12 / 16, 9h, 0min, 12s), std::nullopt},
  };
  const std::string text = renderState(tasks);
  Expected<std::vector<TaskState>> read = readState(text);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(*read, tasks);
  // The layout itself is pinned: one task to a line, no fraction for a whole second, three digits
  // for 12ms, and no "lastRun" for a task that has none.
  EXPECT_EQ(renderState(std::vector<TaskState>{tasks[0]}),
            "{\"version\":1,\"tasks\":[\n"
            "{\"schedule\":\"0 3 * * *\",\"command\":\"backup.cmd\","
            "\"lastDue\":\"2026-12-16T03:00:00Z\",\"lastStart\":\"2026-12-16T03:00:00.012Z\"}\n"
            "]}\n");
  // JSON text has to be UTF-8, so a command with the lone byte E9 goes into a member of its own as
  // base64. Its 9 bytes make 12 characters, without padding.
  EXPECT_NE(text.find(R"("commandBase64":"ZWNobyBjYWbp")"), std::string::npos) << text;
  // No tasks is a valid state, unlike an empty text: it is rendered as a file with an empty list
  // and read back without an error.
  Expected<std::vector<TaskState>> none = readState(renderState(std::vector<TaskState>{}));
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE(none->empty());
}

// The records restored serve until the tasks in force take their place;
// from then on the state is theirs, and what was restored is let go.
TEST(StateRecords, RestoredUntilTheTasksInForceFollow) {
  // Declared before the records because their callback holds it by reference.
  int changes = 0;
  StateRecords records([&] { ++changes; });
  const Instant nine = at(2026y / 12 / 16, 9h, 0min);
  const TaskState old{{"0 3 * * *", "old.cmd"}, nine, nine};
  const TaskState b{{"* * * * *", "b"}, nine, std::nullopt};
  // "b" is given twice, first due at nine and never started, then due and started a minute later.
  records.restore({old, b, {{"* * * * *", "b"}, nine + 1min, nine + 1min}});
  // Restoring is not a change: what was just read from the file need not be written to it again.
  EXPECT_EQ(changes, 0);
  // Of two records of one task the later is kept.
  EXPECT_EQ(records.find({"* * * * *", "b"}), (TaskState{{"* * * * *", "b"}, nine + 1min, nine + 1min}));
  // A task is known by schedule and command together; the same schedule with another command finds
  // nothing.
  EXPECT_EQ(records.find({"* * * * *", "c"}), std::nullopt);
  // The snapshot does not keep the order of restoring: `old` went in first and comes out last.
  EXPECT_EQ(records.snapshot(), (std::vector<TaskState>{{{"* * * * *", "b"}, nine + 1min, nine + 1min}, old}));

  std::vector<TaskState> inForce{b};
  // `follow` takes a walk over the tasks, not a copy of them. The walk holds `inForce` by
  // reference, so later snapshots see what is changed there without a second `follow`.
  records.follow([&](const std::function<void(const TaskState&)>& each) {
    for (const TaskState& state : inForce) each(state);
  });
  // Following counts as a change, since the state is now drawn from another source.
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(records.find({"0 3 * * *", "old.cmd"}), std::nullopt);
  // The task in force wins over its restored record: "b" is again due at nine with no start, not a
  // minute later as restored.
  EXPECT_EQ(records.snapshot(), inForce);
  // The due time is changed in place and the records cannot notice that, so `touched` must follow
  // to report it.
  inForce[0].lastDue = nine + 2min;
  records.touched();
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(records.snapshot(), inForce);
}

// A missing file has an error kind of its own, so that a caller can tell it from a file that is
// there but cannot be read.
TEST_F(StateFileDir, AMissingFileIsAbsent) {
  const Expected<std::vector<TaskState>> missing = loadStateFile(path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::absent);
  EXPECT_EQ(
      stateReadWarning(Error("it is empty")),
      "Warning: Could not read orbilet.state: it is empty; runs missed while orbilet was not running are not known");
}

// The real writer over the real replace: what is written is read back, a
// write that fails leaves the file before it whole, and the stop writes the
// last change at once.
TEST_F(StateFileDir, TheWriterReplacesTheFileWholeOrNotAtAll) {
  // Breaks a circle: the records need a callback that reaches the writer, and the writer's parts
  // are made from the records. While the pointer is null a change is passed over.
  std::atomic<MetricsFile*> writer{nullptr};
  auto records = std::make_shared<StateRecords>([&] {
    if (MetricsFile* file = writer.load()) file->changed();
  });
  std::vector<std::string> warnings;
  MetricsFileParts parts = stateFileParts(records, path());
  parts.warn = [&](const std::string& line) { warnings.push_back(line); };
  parts.threads = systemThreads();
  // Far longer than the test runs, so the second change cannot be written because its time has
  // come; `stop` has to write it.
  parts.interval = 1h;
  MetricsFile file(std::move(parts));
  ASSERT_TRUE(file.start().ok());
  // Set only once the writer has started, so that no change reaches one that is not running.
  writer = &file;

  const Instant nine = at(2026y / 12 / 16, 9h, 0min);
  std::vector<TaskState> inForce{{{"* * * * *", "a"}, nine, nine}};
  records->follow([&](const std::function<void(const TaskState&)>& each) {
    for (const TaskState& state : inForce) each(state);
  });
  // The first change after a quiet spell is written at once.
  const auto deadline = steady_clock::now() + 10s;
  while (!fs::exists(path()) && steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The file can be read as soon as its name exists, because it is made under another name and put
  // in place whole. The ASSERT is needed as `first` is what the failed write is measured against.
  const std::string first = contents(path());
  ASSERT_EQ(first, renderState(records->snapshot()));

  // The new file cannot be made where its name is a folder.
  fs::create_directory(path() + ".new");
  // Makes the state differ from the file, so that a write that did get through would show in the
  // comparison with `first`.
  inForce[0] = {{"* * * * *", "a"}, nine + 1min, nine + 1min};
  records->touched();
  file.stop();
  EXPECT_EQ(contents(path()), first);
  // One failed write gives one warning. Its end is not compared, as the reason comes from the
  // system.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Warning: Could not write " + path() + ": ")) << warnings[0];

  fs::remove(path() + ".new");
  // A second writer over the same records and path, now that the name of the new file is free.
  // `writer` still points to the stopped one, so this one is told of the change directly.
  MetricsFileParts again = stateFileParts(records, path());
  again.threads = systemThreads();
  again.interval = 1h;
  MetricsFile second(std::move(again));
  ASSERT_TRUE(second.start().ok());
  second.changed();
  second.stop();
  const Expected<std::vector<TaskState>> read = loadStateFile(path());
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(*read, records->snapshot());
  // The due time is the one whose write failed before: the failure lost nothing from the records.
  EXPECT_EQ(read->at(0).lastDue, nine + 1min);
}

// Each task's last run: written as a member of its own, read back whole; a
// file without it (as written before runs' ends were kept) is read as
// before; a result this orbilet does not know is passed over, a damaged
// member spoils the file.
TEST(StateFile, KeepsEachTasksLastRun) {
  const Instant three = at(2026y / 12 / 16, 3h, 0min);
  const TaskState ran{{"0 3 * * *", "backup.cmd"},
                      three,
                      three + 4ms,
                      LastRun{three + 4ms, three + 2min + 10s + 350ms, 3, RunOutcome::failed}};
  // The second task has neither a start nor a run, and both members are left out rather than
  // written as null.
  const std::string text = renderState({ran, {{"* * * * *", "poll"}, three, std::nullopt}});
  EXPECT_EQ(text, "{\"version\":1,\"tasks\":[\n"
                  R"({"schedule":"0 3 * * *","command":"backup.cmd","lastDue":"2026-12-16T03:00:00Z",)"
                  R"("lastStart":"2026-12-16T03:00:00.004Z","lastRun":{"start":"2026-12-16T03:00:00.004Z",)"
                  R"("end":"2026-12-16T03:02:10.350Z","exitCode":3,"result":"failed"}},)"
                  "\n"
                  R"({"schedule":"* * * * *","command":"poll","lastDue":"2026-12-16T03:00:00Z"})"
                  "\n]}\n");
  const Expected<std::vector<TaskState>> back = readState(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->at(0), ran);
  EXPECT_EQ(back->at(1).lastRun, std::nullopt);

  // Left open after "lastStart": a case's members begin with a comma and go inside the task, and
  // the loop adds the closing "}]}".
  const std::string head = R"({"version":1,"tasks":[{"schedule":"* * * * *","command":"a","lastDue":)"
                           R"("2026-12-16T03:00:00Z","lastStart":"2026-12-16T03:00:00Z")";
  // An exit code that is null and one that is left out read the same, as none. With both `run` and
  // `error` empty, the file is accepted and the task has no last run.
  struct Case {
    const char* name;
    std::string members;         // after lastStart
    std::optional<LastRun> run;  // read so
    std::string error;           // or refused so
  } cases[] = {
      {"none", "", std::nullopt, ""},
      {"ended, no exit code",
       R"(,"lastRun":{"start":"2026-12-16T03:00:00Z","end":"2026-12-16T05:00:00Z","exitCode":null,"result":"ended"})",
       LastRun{three, three + 2h, std::nullopt, RunOutcome::ended}, ""},
      {"not started, without its exit code",
       R"(,"lastRun":{"start":"2026-12-16T03:00:00Z","end":"2026-12-16T03:00:00Z","result":"not started"})",
       LastRun{three, three, std::nullopt, RunOutcome::notStarted}, ""},
      {"a result of a later orbilet",
       R"(,"lastRun":{"start":"2026-12-16T03:00:00Z","end":"2026-12-16T03:00:00Z","result":"paused"})", std::nullopt,
       ""},
      {"not an object", R"(,"lastRun":7)", std::nullopt, "task 1's \"lastRun\" is not an object"},
      {"no end", R"(,"lastRun":{"start":"2026-12-16T03:00:00Z","result":"ok"})", std::nullopt,
       "task 1's \"lastRun\" has no \"end\" text"},
      {"a bad start", R"(,"lastRun":{"start":"03:00","end":"2026-12-16T03:00:00Z","result":"ok"})", std::nullopt,
       "task 1's \"lastRun\"'s \"start\" is not a time: '03:00'"},
      {"a negative exit code",
       R"(,"lastRun":{"start":"2026-12-16T03:00:00Z","end":"2026-12-16T03:00:00Z","exitCode":-1,"result":"ok"})",
       std::nullopt, "task 1's \"lastRun\"'s \"exitCode\" is not an exit code"},
      {"no result", R"(,"lastRun":{"start":"2026-12-16T03:00:00Z","end":"2026-12-16T03:00:00Z"})", std::nullopt,
       "task 1's \"lastRun\" has no \"result\" text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Expected<std::vector<TaskState>> read = readState(head + c.members + "}]}");
    if (!c.error.empty()) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error().text();
    ASSERT_EQ(read->size(), 1u);
    // Checked for the unknown result too: only the run is passed over, while the task and its
    // start are kept.
    EXPECT_EQ(read->at(0).lastStart, three);
    EXPECT_EQ(read->at(0).lastRun, c.run);
  }
}

// How a run's result is named, from what the launch gave.
TEST(StateFile, NamesHowARunEnded) {
  // An ending decides first, whatever its cause. Without one, an error means failed even where the
  // exit code is 0, as with output that was cut. The rows for the signal and for /bin/sh both lack
  // an exit code and differ in nothing but the error's text, so the wording of a start error
  // decides between failed and not started.
  struct Case {
    RunResult result;
    RunOutcome outcome;
    const char* text;
  } cases[] = {
      {{{}, Status::success(), 0}, RunOutcome::ok, "ok"},
      {{{}, Error("exit status 3"), 3}, RunOutcome::failed, "failed"},
      {{{}, Error("output too large, cut at 10 bytes: read 20 bytes, kept 10"), 0}, RunOutcome::failed, "failed"},
      {{{}, Error("terminated by signal 9 (Killed)")}, RunOutcome::failed, "failed"},
      {{{}, Error("start /bin/sh: No such file or directory")}, RunOutcome::notStarted, "not started"},
      {{{}, Error("ended"), std::nullopt, RunEnding{EndCause::timeLimit, "", 1}}, RunOutcome::ended, "ended"},
      {{{}, Error("ended"), std::nullopt, RunEnding{EndCause::fromOutside, "replaced", 1}}, RunOutcome::ended, "ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(runOutcome(c.result), c.outcome);
    // The text is what the file holds as "result", so each name must lead back to its outcome.
    EXPECT_EQ(runOutcomeText(c.outcome), c.text);
    EXPECT_EQ(runOutcomeOf(c.text), c.outcome);
  }
  // No launch result above gives this outcome, so just its name is checked, both ways.
  EXPECT_EQ(runOutcomeText(RunOutcome::skipped), "skipped");
  EXPECT_EQ(runOutcomeOf("skipped"), RunOutcome::skipped);
  // Names are matched by case. An unknown one gives nothing instead of an error, which lets a
  // reader pass over results it does not know.
  EXPECT_EQ(runOutcomeOf("Ok"), std::nullopt);
}

// The runs that end are kept beside the records: those the file held stay
// until a later run of the task, an earlier run ending late does not hide a
// later one, and a task that leaves the tasks in force takes its run along.
TEST(StateRecords, KeepsTheLastRunOfEachTaskInForce) {
  const Instant nine = at(2026y / 12 / 16, 9h, 0min);
  const LastRun fromFile{nine - 1h, nine - 1h + 5s, 0, RunOutcome::ok};
  StateRecords records;
  records.restore({{{"0 8 * * *", "a"}, nine - 1h, nine - 1h, fromFile}, {{"* * * * *", "b"}, nine, nine}});
  // The tasks in force carry no runs themselves, so a run seen in a snapshot was added by the
  // records.
  std::vector<TaskState> inForce{{{"0 8 * * *", "a"}, nine - 1h, nine - 1h}, {{"* * * * *", "b"}, nine, nine}};
  records.follow([&](const std::function<void(const TaskState&)>& each) {
    for (const TaskState& state : inForce) each(state);
  });
  // Takes a new snapshot at each call, with the runs in the order of `inForce`: "a", then "b".
  auto runs = [&] {
    std::vector<std::optional<LastRun>> out;
    for (const TaskState& state : records.snapshot()) out.push_back(state.lastRun);
    return out;
  };
  EXPECT_EQ(runs(), (std::vector<std::optional<LastRun>>{fromFile, std::nullopt}));

  // The two runs of "b" overlap: `later` goes from 9:00 to 9:01:30, `earlier` from 8:59 to 9:02.
  // They are reported as they end, so `earlier` comes second and must still lose: the start
  // decides, not the end or the order of the calls.
  const LastRun later{nine, nine + 90s, 1, RunOutcome::failed};
  const LastRun earlier{nine - 1min, nine + 2min, std::nullopt, RunOutcome::ended};
  records.ran({"* * * * *", "b"}, later);
  records.ran({"* * * * *", "b"}, earlier);
  EXPECT_EQ(runs(), (std::vector<std::optional<LastRun>>{fromFile, later}));

  // "b" leaves; when it comes back it has run no more.
  inForce.pop_back();
  // More than a check: nothing else tells the records that "b" has left. It is this snapshot,
  // taken while "b" is away, that makes them drop its run.
  EXPECT_EQ(runs(), (std::vector<std::optional<LastRun>>{fromFile}));
  inForce.push_back({{"* * * * *", "b"}, nine, nine});
  EXPECT_EQ(runs(), (std::vector<std::optional<LastRun>>{fromFile, std::nullopt}));
}

}  // namespace
}  // namespace orbilet
