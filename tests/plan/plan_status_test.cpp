/*
 * Runs orbilet-plan --status over a task file and a state file held in memory and compares what it
 * prints with texts and numbers worked out by hand. One set of fixtures serves most of the tests:
 * the task file, the records of its runs and a fixed instant just before a clock change, from
 * which the expected rows are put together by position. The same run is checked once as a table
 * and once as JSON. The exit status is checked too: 0 when the state gave runs, 1 when no run is
 * known but the tasks are still listed, 2 when the options are refused or the task file cannot be
 * opened.
 */
#include "plan/plan_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/daemon/memory_source_testing.h"
#include "tests/schedule/zone_testing.h"

namespace orbilet {
namespace {

using namespace std::chrono_literals;
using testing_support::at;
using testing_support::zoneNamed;

// What one run left behind. The names in opened stand in the order they were asked for and include
// those that were not found, so a test can check which files were looked for as well as what was
// printed.
struct StatusRun {
  int status;
  std::string out, err;
  std::vector<std::string> opened;
};

// Runs orbilet-plan over the files in memory, in New York, at 00:59:30 EDT
// of the night the clocks go back (an hour after 01:59:59 EDT comes 01:00:00
// EST).
StatusRun statusOf(std::vector<std::string> args, const std::map<std::string, std::string>& files) {
  // Declared before the context because the opener below keeps a reference to it and adds to
  // opened while runPlan is at work.
  StatusRun run{};
  const TimeZone& zone = zoneNamed("America/New_York");
  // 00:59:30 at four hours behind UTC is 04:59:30Z. Every LEFT value below is counted from this
  // instant, so moving it means working out nextColumns, neverTable and the JSON numbers again.
  PlanContext context{zone, at(2025, 11, 2, 0, 59, 30, -4h),
                      [&](const std::string& name) -> Expected<std::unique_ptr<ByteSource>> {
                        // Noted before the lookup, so that a missing state file still shows up in
                        // the list of opened names.
                        run.opened.push_back(name);
                        auto it = files.find(name);
                        // The two files use this error differently. For the task file its text
                        // ends the warning, "Could not open nowhere.ini: open nowhere.ini: not
                        // there"; for the state file the expected message is the program's own
                        // "there is no orbilet.state", without this text.
                        if (it == files.end()) return Error("open " + name + ": not there", ErrorKind::absent);
                        return testing_support::MemorySource::copyOf(it->second, {.pieces = {5}});
                      }};
  std::ostringstream out, err;
  run.status = runPlan(args, context, out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

const std::string taskFile = "*/5 * * * * echo ok\n"
                             "0 2 * * * backup.cmd\n"
                             "#orbilet: time-limit=4h\n"
                             "30 1 * * * slow.cmd\n"
                             "* * * * * poll.cmd\n"
                             "#orbilet: overlap=skip\n"
                             "*/10 * * * * sync.cmd\n"
                             "0 6 * * * report.cmd\n"
                             "0 0 31 2 * none.cmd\n"
                             "61 * * * * refused.cmd\n";

// One task's record as the daemon writes it, in UTC.
std::string record(const std::string& schedule, const std::string& command, const std::string& due,
                   const std::string& start, const std::string& run = "") {
  // The texts go in as they are, without escaping, so a quote or backslash in a command would have
  // to be escaped by the caller. The run is a whole JSON object, not a string; when it is empty
  // the lastRun key is left out altogether, as in the state file that knows starts but no ends.
  return R"({"schedule":")" + schedule + R"(","command":")" + command + R"(","lastDue":")" + due +
         R"(","lastStart":")" + start + "\"" + (run.empty() ? "" : R"(,"lastRun":)" + run) + "}";
}

std::string lastRun(const std::string& start, const std::string& end, const std::string& code,
                    const std::string& result) {
  // The exit code goes in without quotes, so "3" becomes a number and "null" a JSON null, which
  // the ended and skipped runs use. The result is quoted.
  return R"({"start":")" + start + R"(","end":")" + end + R"(","exitCode":)" + code + R"(,"result":")" + result + "\"}";
}

// The records of a daemon that ran the file's tasks: "echo ok" at 00:55 EDT
// for a second and a quarter; the backup the night before, failing after
// 2min 10s; the slow task ended by its limit of 4h; "poll.cmd" started at
// 00:59 and not yet ended (the file has its 00:58 run); "sync.cmd" skipped at
// 00:50; a task that has left the file since.
const std::string ranState = "{\"version\":1,\"tasks\":[\n" +
                             record("*/5 * * * *", "echo ok", "2025-11-02T04:55:00Z", "2025-11-02T04:55:00.010Z",
                                    lastRun("2025-11-02T04:55:00.010Z", "2025-11-02T04:55:01.260Z", "0", "ok")) +
                             ",\n" +
                             record("0 2 * * *", "backup.cmd", "2025-11-01T06:00:00Z", "2025-11-01T06:00:00Z",
                                    lastRun("2025-11-01T06:00:00Z", "2025-11-01T06:02:10.500Z", "3", "failed")) +
                             ",\n" +
                             record("30 1 * * *", "slow.cmd", "2025-11-01T05:30:00Z", "2025-11-01T05:30:00Z",
                                    lastRun("2025-11-01T05:30:00Z", "2025-11-01T09:30:00Z", "null", "ended")) +
                             ",\n" +
                             record("* * * * *", "poll.cmd", "2025-11-02T04:59:00Z", "2025-11-02T04:59:00.002Z",
                                    lastRun("2025-11-02T04:58:00.001Z", "2025-11-02T04:58:00.300Z", "0", "ok")) +
                             ",\n" +
                             record("*/10 * * * *", "sync.cmd", "2025-11-02T04:50:00Z", "2025-11-02T04:50:00Z",
                                    lastRun("2025-11-02T04:50:00Z", "2025-11-02T04:50:00Z", "null", "skipped")) +
                             ",\n" + record("0 4 * * *", "gone.cmd", "2025-11-01T08:00:00Z", "2025-11-01T08:00:00Z") +
                             "\n]}\n";

// The next activations, as the preview finds them across the change: the
// backup's 02:00 is EST, two hours (and the 30 s) away.
const std::string nextColumns[] = {
    "2025-11-02 01:00:00 -0400 Sun  30s      ", "2025-11-02 02:00:00 -0500 Sun  2h       ",
    "2025-11-02 01:30:00 -0400 Sun  30min 30s", "2025-11-02 01:00:00 -0400 Sun  30s      ",
    "2025-11-02 01:00:00 -0400 Sun  30s      ", "2025-11-02 06:00:00 -0500 Sun  6h       ",
    "none                           -        ",
};

// The gaps fit the widest texts of the ranState rows: "failed (exit 3)" is 15 characters and two
// spaces make RESULT 17 wide, "2min 10s" is 8 and makes TOOK 10 wide. A case with other widest
// texts cannot use this header and spells out its table.
const std::string header = "NEXT                           LEFT       LAST                           RESULT           "
                           "TOOK      TASK\n";

// Joins the fixed NEXT and LEFT columns, the given LAST, RESULT and TOOK columns and the task by
// index. The given columns must already be padded up to TASK.
std::string table(const std::vector<std::string>& lastColumns) {
  const char* tasks[] = {"[*/5 * * * *] -> echo ok", "[0 2 * * *] -> backup.cmd",  "[30 1 * * *] -> slow.cmd",
                         "[* * * * *] -> poll.cmd",  "[*/10 * * * *] -> sync.cmd", "[0 6 * * *] -> report.cmd",
                         "[0 0 31 2 *] -> none.cmd"};
  std::string text = header;
  // The count of rows comes from lastColumns alone; it must not pass seven, the length of both
  // other arrays.
  for (std::size_t i = 0; i < lastColumns.size(); ++i) text += nextColumns[i] + "  " + lastColumns[i] + tasks[i] + "\n";
  return text;
}

// The table when no run is known: the columns as narrow as their texts.
const std::string neverTable =
    "NEXT                           LEFT       LAST   RESULT  TOOK  TASK\n"
    "2025-11-02 01:00:00 -0400 Sun  30s        never  -       -     [*/5 * * * *] -> echo ok\n"
    "2025-11-02 02:00:00 -0500 Sun  2h         never  -       -     [0 2 * * *] -> backup.cmd\n"
    "2025-11-02 01:30:00 -0400 Sun  30min 30s  never  -       -     [30 1 * * *] -> slow.cmd\n"
    "2025-11-02 01:00:00 -0400 Sun  30s        never  -       -     [* * * * *] -> poll.cmd\n"
    "2025-11-02 01:00:00 -0400 Sun  30s        never  -       -     [*/10 * * * *] -> sync.cmd\n"
    "2025-11-02 06:00:00 -0500 Sun  6h         never  -       -     [0 6 * * *] -> report.cmd\n"
    "none                           -          never  -       -     [0 0 31 2 *] -> none.cmd\n";

// The result belongs to the last start, not to the last run that ended: "poll.cmd" has a lastStart
// of 04:59:00.002Z but a lastRun that began at 04:58:00.001Z, so it shows "no result" and not the
// earlier "ok". Times taken are cut, not rounded: 04:55:00.010 to 04:55:01.260 is 1.25 s and shows
// as "1s". A skipped run has a result but no time taken.
TEST(PlanStatus, EachTasksLastAndNextRunFromTheStateFile) {
  struct Case {
    const char* title;
    std::string taskFileName;
    std::map<std::string, std::string> files;
    // The whole of standard output, padding included. When no run is known, one line with the
    // reason comes before the table.
    std::string out;
    // One record that matches no task, such as "gone.cmd" in ranState, leaves the status at 0; it
    // becomes 1 when none of the records match.
    int status;
  } cases[] = {
      {"ok, failed with its exit code, ended, still going, skipped, unknown to the state",
       "orbilet.ini",
       {{"orbilet.ini", taskFile}, {"orbilet.state", ranState}},
       table({
           "2025-11-02 00:55:00 -0400 Sun  ok               1s        ",
           "2025-11-01 02:00:00 -0400 Sat  failed (exit 3)  2min 10s  ",
           "2025-11-01 01:30:00 -0400 Sat  ended            4h        ",
           "2025-11-02 00:59:00 -0400 Sun  no result        -         ",
           "2025-11-02 00:50:00 -0400 Sun  skipped          -         ",
           "never                          -                -         ",
           "never                          -                -         ",
       }),
       0},
      {"a state file written before runs' ends were kept",
       "C:\\jobs\\tasks.ini",
       {{"C:\\jobs\\tasks.ini", taskFile},
        {"C:\\jobs\\orbilet.state",
         "{\"version\":1,\"tasks\":[\n" +
             record("0 2 * * *", "backup.cmd", "2025-11-01T06:00:00Z", "2025-11-01T06:00:00Z") + "\n]}\n"}},
       "NEXT                           LEFT       LAST                           RESULT     TOOK  TASK\n"
       "2025-11-02 01:00:00 -0400 Sun  30s        never                          -          -     [*/5 * * * *] -> "
       "echo ok\n"
       "2025-11-02 02:00:00 -0500 Sun  2h         2025-11-01 02:00:00 -0400 Sat  no result  -     [0 2 * * *] -> "
       "backup.cmd\n"
       "2025-11-02 01:30:00 -0400 Sun  30min 30s  never                          -          -     [30 1 * * *] -> "
       "slow.cmd\n"
       "2025-11-02 01:00:00 -0400 Sun  30s        never                          -          -     [* * * * *] -> "
       "poll.cmd\n"
       "2025-11-02 01:00:00 -0400 Sun  30s        never                          -          -     [*/10 * * * *] -> "
       "sync.cmd\n"
       "2025-11-02 06:00:00 -0500 Sun  6h         never                          -          -     [0 6 * * *] -> "
       "report.cmd\n"
       "none                           -          never                          -          -     [0 0 31 2 *] -> "
       "none.cmd\n",
       0},
      {"no state file",
       "orbilet.ini",
       {{"orbilet.ini", taskFile}},
       "No run is known: there is no orbilet.state (orbilet writes it beside orbilet.ini once it has loaded the "
       "file)\n" +
           neverTable,
       1},
      {"a damaged state file",
       "orbilet.ini",
       {{"orbilet.ini", taskFile}, {"orbilet.state", R"({"version":1,"tasks":[)"}},
       "No run is known: could not read orbilet.state: it is not JSON (it breaks off at its end)\n" + neverTable,
       1},
      {"a state file of a later format",
       "orbilet.ini",
       {{"orbilet.ini", taskFile}, {"orbilet.state", R"({"version":2,"tasks":[]})"}},
       "No run is known: could not read orbilet.state: it is in format version 2, and this orbilet reads version "
       "1\n" +
           neverTable,
       1},
      {"a state file of another task file",
       "orbilet.ini",
       {{"orbilet.ini", taskFile},
        {"orbilet.state", "{\"version\":1,\"tasks\":[\n" +
                              record("0 4 * * *", "gone.cmd", "2025-11-01T08:00:00Z", "2025-11-01T08:00:00Z") + ",\n" +
                              record("0 5 * * *", "other.cmd", "2025-11-01T09:00:00Z", "2025-11-01T09:00:00Z") +
                              "\n]}\n"}},
       "No run is known: orbilet.state holds 2 tasks, none of orbilet.ini's: it was written for another task file\n" +
           neverTable,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<std::string> args{"--status"};
    // The default name is left off the command line, so these cases also check that orbilet.ini is
    // read when no file is given.
    if (c.taskFileName != "orbilet.ini") args.push_back(c.taskFileName);
    const StatusRun run = statusOf(args, c.files);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, c.status);
    // The state file is looked for in the task file's folder, under a fixed name whatever the task
    // file is called: C:\jobs\tasks.ini leads to C:\jobs\orbilet.state.
    const std::string folder = c.taskFileName == "orbilet.ini" ? "" : "C:\\jobs\\";
    // Exactly two opens, the task file first, even when the state file is absent or damaged.
    EXPECT_EQ(run.opened, (std::vector<std::string>{c.taskFileName, folder + "orbilet.state"}));
  }
}

TEST(PlanStatus, JsonHoldsTheSameAsTheTable) {
  const StatusRun run = statusOf({"--status", "--json"}, {{"orbilet.ini", taskFile}, {"orbilet.state", ranState}});
  EXPECT_EQ(run.status, 0);
  const nlohmann::json doc = nlohmann::json::parse(run.out);
  EXPECT_EQ(doc["file"], "orbilet.ini");
  EXPECT_EQ(doc["stateFile"], "orbilet.state");
  EXPECT_EQ(doc["now"], "2025-11-02T00:59:30-04:00");
  EXPECT_EQ(doc["state"], "read");
  EXPECT_EQ(doc["message"], nullptr);
  EXPECT_EQ(doc["exitStatus"], 0);
  ASSERT_EQ(doc["tasks"].size(), 7u);
  const nlohmann::json& backup = doc["tasks"][1];
  EXPECT_EQ(backup["line"], 2);
  EXPECT_EQ(backup["schedule"], "0 2 * * *");
  EXPECT_EQ(backup["command"], "backup.cmd");
  EXPECT_EQ(backup["next"], (nlohmann::json{{"local", "2025-11-02T02:00:00-05:00"}, {"utc", "2025-11-02T07:00:00Z"}}));
  // From 04:59:30Z to 07:00:00Z is 2 h 30 s, so 7230 seconds. The table cuts the same span to
  // "2h"; the JSON keeps it whole.
  EXPECT_EQ(backup["left"], 7230.0);
  EXPECT_EQ(backup["last"], (nlohmann::json{{"local", "2025-11-01T02:00:00-04:00"}, {"utc", "2025-11-01T06:00:00Z"}}));
  EXPECT_EQ(backup["result"], "failed");
  EXPECT_EQ(backup["exitCode"], 3);
  // 06:00:00 to 06:02:10.500 is 130.5 seconds, the half second kept where the table shows "2min
  // 10s".
  EXPECT_EQ(backup["took"], 130.5);
  const nlohmann::json& poll = doc["tasks"][3];
  // A task that started but has no end on record has the text "no result"; one without a record,
  // like the last task below, has null.
  EXPECT_EQ(poll["result"], "no result");
  EXPECT_EQ(poll["took"], nullptr);
  EXPECT_EQ(poll["last"]["local"], "2025-11-02T00:59:00.002-04:00");
  const nlohmann::json& none = doc["tasks"][6];
  EXPECT_EQ(none["line"], 9);
  EXPECT_EQ(none["next"], nullptr);
  EXPECT_EQ(none["left"], nullptr);
  EXPECT_EQ(none["last"], nullptr);
  EXPECT_EQ(none["result"], nullptr);

  const StatusRun missing = statusOf({"--status", "--json"}, {{"orbilet.ini", taskFile}});
  EXPECT_EQ(missing.status, 1);
  const nlohmann::json missingDoc = nlohmann::json::parse(missing.out);
  EXPECT_EQ(missingDoc["state"], "missing");
  EXPECT_EQ(missingDoc["message"], "No run is known: there is no orbilet.state (orbilet writes it beside orbilet.ini "
                                   "once it has loaded the file)");
  EXPECT_EQ(missingDoc["exitStatus"], 1);

  // With --json an unopened task file still gives a document, with a null state and no tasks,
  // beside the warning on standard error. Without --json, as the next test checks, standard output
  // stays empty.
  const StatusRun unopened = statusOf({"--status", "--json", "nowhere.ini"}, {});
  EXPECT_EQ(unopened.status, 2);
  EXPECT_EQ(unopened.err, "Warning: Could not open nowhere.ini: open nowhere.ini: not there\n");
  const nlohmann::json unopenedDoc = nlohmann::json::parse(unopened.out);
  EXPECT_EQ(unopenedDoc["state"], nullptr);
  EXPECT_EQ(unopenedDoc["tasks"], nlohmann::json::array());
  EXPECT_EQ(unopenedDoc["exitStatus"], 2);
}

// The refusal holds in either order, as the last list puts --status after the other option. No
// files are supplied, and the error must begin with the refusal, not with a warning about a file.
TEST(PlanStatus, OptionsThatDoNotGoWithIt) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--status", "--count", "3"},
           {"--status", "--changes", "1"},
           {"--status", "--from", "2025-01-01 00:00:00"},
           {"--schedule", "* * * * *", "--status"},
       }) {
    // Each list needs at least two entries for this index.
    SCOPED_TRACE(args[1]);
    const StatusRun run = statusOf(args, {});
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.err.starts_with("orbilet-plan: --status takes no ")) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n\n" + planUsage())) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // The leading line break ties the text to the start of a usage line.
  EXPECT_NE(planUsage().find("\n       orbilet-plan --status [--json] [FILE]\n"), std::string::npos) << planUsage();
  EXPECT_NE(planUsage().find("\n  --status         instead, each task's last run"), std::string::npos);
  const StatusRun unopened = statusOf({"--status", "nowhere.ini"}, {});
  EXPECT_EQ(unopened.status, 2);
  EXPECT_EQ(unopened.out, "");
  EXPECT_EQ(unopened.err, "Warning: Could not open nowhere.ini: open nowhere.ini: not there\n");
}

// At most two neighbouring units are shown, the rest is cut and a zero second unit is left out:
// 26h 59min gives "1 day 2h", and 1h 59s gives "1h" because its minutes are zero. Milliseconds
// appear only below one second, a negative duration counts as zero, and days are the largest unit,
// as 400 days shows.
TEST(PlanStatus, ShortDurations) {
  using std::chrono::nanoseconds;
  struct Case {
    // Nanoseconds, so that the literals in seconds, milliseconds, minutes and hours all convert
    // without a cast or a loss.
    nanoseconds duration;
    const char* text;
  } cases[] = {
      {-5s, "0ms"},
      {0ns, "0ms"},
      {999ms, "999ms"},
      {1s, "1s"},
      {59s + 999ms, "59s"},
      {1min, "1min"},
      {4min + 10s, "4min 10s"},
      {59min + 59s, "59min 59s"},
      {1h + 59s, "1h"},
      {2h + 3min + 59s, "2h 3min"},
      {24h, "1 day"},
      {26h + 59min, "1 day 2h"},
      {48h + 1h, "2 days 1h"},
      {400 * 24h, "400 days"},
  };
  for (const Case& c : cases) EXPECT_EQ(shortDurationText(c.duration), c.text) << c.duration.count();
}

}  // namespace
}  // namespace orbilet
