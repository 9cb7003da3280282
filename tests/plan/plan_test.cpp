/*
 * Runs the schedule preview through its command line and compares the whole text it prints, down
 * to spaces and line ends. Arguments, a time zone, the text of a task file and sometimes the
 * current time go into runWith; the PlanRun that comes back holds the standard output, the error
 * text, the exit status and the name of the file opened. Two tests skip that path and call
 * formatActivation and parsePlanTime directly. The helpers turn local times into the printed form
 * and cut marks from printed lines, so that cases written for the schedule search can be checked
 * against the program's output.
 */
#include "plan/plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/version.h"
#include "tests/plan/plan_testing.h"
#include "tests/schedule/activation_testing.h"
#include "tests/schedule/zone_testing.h"

namespace orbilet {
namespace {

using namespace std::chrono_literals;
using testing_support::at;
using testing_support::LocalTime;
using testing_support::PlanRun;
using testing_support::runWith;
using testing_support::zoneNamed;

// "2025-11-02 01:30:00 -0400 Sun" of a local time with its offset.
std::string lineOf(const LocalTime& t) {
  // Indexed by weekday::c_encoding(), which counts Sunday as 0, so the order must begin with Sun.
  static const char* const names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // The date is wrapped as a sys_days only to find its weekday, which depends on the calendar date
  // alone, so the offset plays no part. Giving the year its chrono type first lets the plain month
  // and day numbers follow with the / operator.
  const auto day = std::chrono::sys_days{std::chrono::year{t.year} / t.month / t.day};
  // Sign and size are split because division would otherwise carry the minus into both the hours
  // and the minutes. An offset of -16200 seconds becomes mag 16200, printed as '-', 16200 / 3600 =
  // 04 and 16200 / 60 % 60 = 30. Seconds of an offset are dropped here, so this helper suits only
  // offsets of whole minutes.
  const long long off = t.offset.count(), mag = off < 0 ? -off : off;
  char text[64];
  // A line with a four-digit year takes 29 characters, well within the 64 of the buffer; snprintf
  // would cut a longer one instead of writing past the end.
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d %c%02lld%02lld %s", t.year, t.month, t.day, t.hour,
                t.minute, t.second, off < 0 ? '-' : '+', mag / 3600, mag / 60 % 60,
                names[std::chrono::weekday(day).c_encoding()]);
  return text;
}

// The --from text of a local time, with its offset.
std::string fromOf(const LocalTime& t) {
  std::string s = lineOf(t);
  // The four characters removed are the space and the three-letter weekday, so "2025-11-02
  // 01:30:00 -0400 Sun" leaves "2025-11-02 01:30:00 -0400", the layout --from takes. A change to
  // the tail of lineOf has to be matched here.
  return s.substr(0, s.size() - 4);
}

// The messages must appear in the order of the lines in the file, each schedule followed at once
// by its activations. A skipped, refused or overlong line does not stop the lines after it, but
// the status becomes 1 and the line is left out of the closing count.
TEST(Plan, TaskFileMessagesInOrderWithActivationsAndStatus) {
  // One byte more than the 65535 that the warning names, so this is the shortest line that must be
  // skipped.
  const std::string longLine(65536, 'x');
  // The first file mixes line ends (CRLF, LF and a last line with none), leading blanks, and tabs
  // and runs of blanks between words; the tasks print with single blanks, "echo  hi" as "echo hi".
  // A line with too few fields is echoed unchanged instead, as "1 2  3" shows.
  struct Case {
    const char* title;
    std::string file;
    // The file opens but reading it fails. That is reported as a warning with status 1 and a count
    // of 0 tasks, unlike a file that cannot be opened, which ends with status 2.
    bool readFails;
    std::string out;
    int status;
  } cases[] = {
      {"every line scheduled", "# nightly\r\n\r\n30 1 * * * echo  hi\r\n  0 0 31 2 *   never\n*/20 2 * * *\tb", false,
       "Scheduled: [30 1 * * *] -> echo hi\n"
       "  2025-11-02 01:30:00 -0400 Sun  repeated (1 of 2)\n"
       "  2025-11-02 01:30:00 -0500 Sun  repeated (2 of 2)\n"
       "  2025-11-03 01:30:00 -0500 Mon\n"
       "Scheduled: [0 0 31 2 *] -> never\n"
       "  none\n"
       "Scheduled: [*/20 2 * * *] -> b\n"
       "  2025-11-02 02:00:00 -0500 Sun\n"
       "  2025-11-02 02:20:00 -0500 Sun\n"
       "  2025-11-02 02:40:00 -0500 Sun\n"
       "Successfully loaded 3 tasks.\n",
       0},
      {"skipped and refused lines", "1 2  3\n61 * * * * bad\n0 12 * * * ok\n", false,
       "Skipping invalid line: 1 2  3\n"
       "Error scheduling [bad]: end of range (61) above maximum (59): 61\n"
       "Scheduled: [0 12 * * *] -> ok\n"
       "  2025-11-01 12:00:00 -0400 Sat\n"
       "  2025-11-02 12:00:00 -0500 Sun\n"
       "  2025-11-03 12:00:00 -0500 Mon\n"
       "Successfully loaded 1 tasks.\n",
       1},
      {"a line over the limit", "0 12 * * * ok\n" + longLine + "\n", false,
       "Scheduled: [0 12 * * *] -> ok\n"
       "  2025-11-01 12:00:00 -0400 Sat\n"
       "  2025-11-02 12:00:00 -0500 Sun\n"
       "  2025-11-03 12:00:00 -0500 Mon\n"
       "Warning: Skipping line 2 of staging.ini: longer than 65535 bytes\n"
       "Successfully loaded 1 tasks.\n",
       1},
      {"a read error", "", true,
       "Warning: Could not read staging.ini: read: I/O error\n"
       "Successfully loaded 0 tasks.\n",
       1},
      {"only comments", "# a\n   # b\n\n", false, "Successfully loaded 0 tasks.\n", 0},
  };
  // With --from at 11:00 on Saturday, the run at 01:30 that day is already past, so the first task
  // starts on Sunday. Its three activations include both passes of the repeated 01:30, which count
  // separately towards --count.
  for (const Case& c : cases) {
    // The warnings name the file previewed, not the daemon's.
    PlanRun run = runWith({"--count", "3", "--from", "2025-11-01 11:00:00", "staging.ini"},
                          zoneNamed("America/New_York"), c.file, c.readFails);
    EXPECT_EQ(run.out, c.out) << c.title;
    EXPECT_EQ(run.status, c.status) << c.title;
    // Warnings about the contents of a file belong on standard output, where they keep their place
    // among the schedules, so the error text stays empty even when the status is 1.
    EXPECT_EQ(run.err, "") << c.title;
    EXPECT_EQ(run.opened, "staging.ini") << c.title;
  }
}

// The clock stands exactly on an activation, 10:15:00 on June 1, and the list begins on June 2: an
// activation must lie strictly after the start to be shown. Without --count there are five.
TEST(Plan, FileNamedDefaultCountAndNow) {
  PlanRun run = runWith({"tasks.ini"}, zoneNamed("UTC"), "15 10 * * * x\n", false, at(2025, 6, 1, 10, 15, 0, 0s));
  EXPECT_EQ(run.opened, "tasks.ini");
  EXPECT_EQ(run.out, "Scheduled: [15 10 * * *] -> x\n"
                     "  2025-06-02 10:15:00 +0000 Mon\n"
                     "  2025-06-03 10:15:00 +0000 Tue\n"
                     "  2025-06-04 10:15:00 +0000 Wed\n"
                     "  2025-06-05 10:15:00 +0000 Thu\n"
                     "  2025-06-06 10:15:00 +0000 Fri\n"
                     "Successfully loaded 1 tasks.\n");
  EXPECT_EQ(run.status, 0);
}

// A task file saved in a legacy code page: each line that is not UTF-8 is
// named with what to do, its task is still shown, and the file is not clean.
// UTF-16 without its mark is refused whole.
TEST(Plan, TaskFileThatIsNotUtf8) {
  // The UTF-16 text needs its length given, since a string built from the bare literal would end
  // at the first NUL: 12 characters of two bytes make 24. The literal is split before the 3
  // because "\03" would be read as a single octal escape rather than as a NUL and a digit.
  struct Case {
    const char* name;
    std::string file;
    std::string out;
    int status;
  } cases[] = {
      {"Windows-1252", "0 3 * * * C:\\Caf\xE9\\run.bat\n",
       "Warning: Line 1 of tasks.ini is not valid UTF-8; save the file as UTF-8\n"
       "Scheduled: [0 3 * * *] -> C:\\Caf\xE9\\run.bat\n"
       "  2025-06-02 03:00:00 +0000 Mon\n"
       "Successfully loaded 1 tasks.\n",
       1},
      {"UTF-8", "0 3 * * * C:\\Caf\xC3\xA9\\run.bat\n",
       "Scheduled: [0 3 * * *] -> C:\\Caf\xC3\xA9\\run.bat\n"
       "  2025-06-02 03:00:00 +0000 Mon\n"
       "Successfully loaded 1 tasks.\n",
       0},
      {"UTF-16 without a mark",
       std::string("0\0 \0"
                   "3\0 \0*\0 \0*\0 \0*\0 \0x\0\n\0",
                   24),
       "Error: tasks.ini is UTF-16 without a byte-order mark (NUL bytes between its characters): no task is read "
       "from it; save it as UTF-8\n"
       "Successfully loaded 0 tasks.\n",
       1},
  };
  for (const Case& c : cases) {
    PlanRun run = runWith({"--count", "1", "tasks.ini"}, zoneNamed("UTC"), c.file);
    // The byte that is not UTF-8 must come out unchanged in the task's command; the warning comes
    // before the task and does not replace it.
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    EXPECT_EQ(run.status, c.status) << c.name;
  }
}

// Calling runWith without a file text makes the open fail. The message then goes to the error text
// and nothing is printed to standard output, not even the closing count. Status 2 means that no
// preview was made, while 1 means that one was made but something in its input was refused.
TEST(Plan, FileThatCannotBeOpened) {
  PlanRun run = runWith({"missing.ini"}, zoneNamed("UTC"));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Warning: Could not open missing.ini: open missing.ini: The system cannot find the file.\n");
  EXPECT_EQ(run.status, 2);
}

// The activation lines of a preview without their marks, and without the
// lines of skipped times (MarksOfClockChanges checks those).
std::string activationsOnly(const std::string& out) {
  std::istringstream in(out);
  std::string line, kept;
  while (std::getline(in, line)) {
    // Lines of skipped times are dropped whole, because they stand for runs that do not happen and
    // the search's expected results hold only real activations.
    if (line.find(" skipped") != std::string::npos) continue;
    // The search text starts with the two blanks before the mark, so the cut leaves no blanks at
    // the end of the line. On a line without a mark, find gives npos, and substr(0, npos) keeps
    // the whole line. Other lines, such as "none", pass through unchanged, which the next test
    // relies on.
    const std::size_t mark = line.find("  repeated (");
    kept += line.substr(0, mark) + "\n";
  }
  return kept;
}

// The same activations as the search's own daylight-saving cases, through
// the whole program: the reference as --from with its offset, one line each.
TEST(Plan, ScheduleAcrossNewYorkAndBerlinOffsetChanges) {
  for (const auto& c : testing_support::newYorkAndBerlinCases()) {
    std::string want;
    for (const LocalTime& t : c.expected) want += lineOf(t) + "\n";
    // A schedule that never fires prints "none" rather than nothing, so an empty list of expected
    // times needs this text of its own.
    if (c.expected.empty()) want = "none\n";
    // Asking for exactly as many activations as the case lists keeps later ones out of the output.
    // An empty list still asks for one, because --count 0 prints nothing at all and "none" would
    // not appear.
    const std::string count = std::to_string(c.expected.empty() ? 1 : c.expected.size());
    PlanRun run =
        runWith({"--schedule", c.schedule, "--from", fromOf(c.reference), "--count", count}, zoneNamed(c.zone));
    // Comparing whole lines checks the offset and weekday too, so a right local time on the wrong
    // pass of a repeated hour fails.
    EXPECT_EQ(activationsOnly(run.out), want) << c.zone << " '" << c.schedule << "' from " << fromOf(c.reference);
    EXPECT_EQ(run.status, 0);
  }
}

// What each change of the clocks does to a schedule, in zones whose changes
// have every shape: a local time repeated is marked on both activations (or
// on the second alone when only it lies ahead), a local time skipped gets a
// line of its own, and a gap of an hour that skips many runs one line.
TEST(Plan, MarksOfClockChanges) {
  // --count counts activations and not the lines for skipped times: with a count of 1, "* 2 * * *"
  // in New York prints one line for 60 skipped runs and then the activation on the next day. Each
  // pass of a repeated time does count, so a count of 3 from November 1 covers 01:30 twice on the
  // 2nd and once on the 3rd.
  struct Case {
    const char* zone;
    const char* schedule;
    // A start given with an offset can fall between the two passes. From 01:40 -0400 the first
    // 01:30 is ten minutes past, so only the second is listed, still marked as 2 of 2.
    const char* from;
    const char* count;
    std::string out;
  } cases[] = {
      {"America/New_York", "30 2 * * *", "2025-03-08 12:00:00", "1",
       "2025-03-09 02:30 skipped: clocks go forward from 02:00 to 03:00 (-0500 to -0400)\n"
       "2025-03-10 02:30:00 -0400 Mon\n"},
      {"America/New_York", "* 2 * * *", "2025-03-08 12:00:00", "1",
       "2025-03-09 02:00-02:59 skipped (60 runs): clocks go forward from 02:00 to 03:00 (-0500 to -0400)\n"
       "2025-03-10 02:00:00 -0400 Mon\n"},
      {"America/New_York", "*/15 2 * * *", "2025-03-08 12:00:00", "1",
       "2025-03-09 02:00-02:45 skipped (4 runs): clocks go forward from 02:00 to 03:00 (-0500 to -0400)\n"
       "2025-03-10 02:00:00 -0400 Mon\n"},
      {"America/New_York", "30 1 * * *", "2025-11-01 12:00:00", "3",
       "2025-11-02 01:30:00 -0400 Sun  repeated (1 of 2)\n2025-11-02 01:30:00 -0500 Sun  repeated (2 of 2)\n"
       "2025-11-03 01:30:00 -0500 Mon\n"},
      {"America/New_York", "30 1 * * *", "2025-11-02 01:40:00 -0400", "1",
       "2025-11-02 01:30:00 -0500 Sun  repeated (2 of 2)\n"},
      {"Europe/Berlin", "30 2 * * *", "2025-03-29 12:00:00", "1",
       "2025-03-30 02:30 skipped: clocks go forward from 02:00 to 03:00 (+0100 to +0200)\n"
       "2025-03-31 02:30:00 +0200 Mon\n"},
      {"Europe/Berlin", "30 2 * * *", "2025-10-25 12:00:00", "3",
       "2025-10-26 02:30:00 +0200 Sun  repeated (1 of 2)\n2025-10-26 02:30:00 +0100 Sun  repeated (2 of 2)\n"
       "2025-10-27 02:30:00 +0100 Mon\n"},
      // Half an hour forward: 02:15 is skipped, 02:30 is not.
      {"Australia/Lord_Howe", "15 2 * * *", "2025-10-04 12:00:00", "1",
       "2025-10-05 02:15 skipped: clocks go forward from 02:00 to 02:30 (+1030 to +1100)\n"
       "2025-10-06 02:15:00 +1100 Mon\n"},
      {"Australia/Lord_Howe", "*/10 2 * * *", "2025-10-04 12:00:00", "1",
       "2025-10-05 02:00 skipped: clocks go forward from 02:00 to 02:30 (+1030 to +1100)\n"
       "2025-10-05 02:10 skipped: clocks go forward from 02:00 to 02:30 (+1030 to +1100)\n"
       "2025-10-05 02:20 skipped: clocks go forward from 02:00 to 02:30 (+1030 to +1100)\n"
       "2025-10-05 02:30:00 +1100 Sun\n"},
      {"Australia/Lord_Howe", "45 1 * * *", "2025-04-05 12:00:00", "2",
       "2025-04-06 01:45:00 +1100 Sun  repeated (1 of 2)\n2025-04-06 01:45:00 +1030 Sun  repeated (2 of 2)\n"},
      // Midnight missing, and an evening repeated.
      {"Asia/Beirut", "30 0 * * *", "2025-03-29 12:00:00", "1",
       "2025-03-30 00:30 skipped: clocks go forward from 00:00 to 01:00 (+0200 to +0300)\n"
       "2025-03-31 00:30:00 +0300 Mon\n"},
      {"Asia/Beirut", "30 23 * * *", "2025-10-25 12:00:00", "2",
       "2025-10-25 23:30:00 +0300 Sat  repeated (1 of 2)\n2025-10-25 23:30:00 +0200 Sat  repeated (2 of 2)\n"},
      // Changes at 02:45 and 03:45.
      {"Pacific/Chatham", "0 3 * * *", "2025-09-27 12:00:00", "1",
       "2025-09-28 03:00 skipped: clocks go forward from 02:45 to 03:45 (+1245 to +1345)\n"
       "2025-09-29 03:00:00 +1345 Mon\n"},
      {"Pacific/Chatham", "0 3 * * *", "2025-04-05 12:00:00", "2",
       "2025-04-06 03:00:00 +1345 Sun  repeated (1 of 2)\n2025-04-06 03:00:00 +1245 Sun  repeated (2 of 2)\n"},
      {"Asia/Tokyo", "30 2 * * *", "2025-03-08 12:00:00", "2",
       "2025-03-09 02:30:00 +0900 Sun\n2025-03-10 02:30:00 +0900 Mon\n"},
      // A whole day skipped: the change shows both dates.
      {"Pacific/Apia", "* * * * *", "2011-12-29 23:58:00", "2",
       "2011-12-29 23:59:00 -1000 Thu\n"
       "2011-12-30 00:00-23:59 skipped (1440 runs): clocks go forward from 2011-12-30 00:00 to 2011-12-31 00:00 "
       "(-1000 to +1400)\n"
       "2011-12-31 00:00:00 +1400 Sat\n"},
  };
  for (const Case& c : cases) {
    PlanRun run = runWith({"--schedule", c.schedule, "--from", c.from, "--count", c.count}, zoneNamed(c.zone));
    // An exact comparison also shows that a skipped time stands in time order, before the first
    // activation after the gap.
    EXPECT_EQ(run.out, c.out) << c.zone << " '" << c.schedule << "' from " << c.from;
    EXPECT_EQ(run.status, 0) << c.zone << " '" << c.schedule << "'";
  }
}

// --changes: each change of the clocks in the years asked for, and what it
// does to each task, over a year in New York and in Lord Howe (a half-hour
// change), and in a zone without changes.
TEST(Plan, ChangesOfTheClocksAndWhatTheyDo) {
  // The four tasks sit in different places around New York's changes. In spring the times from
  // 02:00 up to 03:00 are missing, which hits 02:30 once and the every-minute task 60 times. In
  // autumn the times from 01:00 up to 02:00 come twice, which hits 01:30 only. Noon is untouched
  // by both, and a change without effect still gets its line.
  const std::string file = "30 2 * * * backup\n30 1 * * * report\n* 2 * * * poll\n0 12 * * * noon\n";
  PlanRun ny = runWith({"--changes", "1", "--from", "2026-01-01 00:00:00"}, zoneNamed("America/New_York"), file);
  EXPECT_EQ(ny.out, "Scheduled: [30 2 * * *] -> backup\n"
                    "  2026-03-08 clocks go forward from 02:00 to 03:00 (-0500 to -0400): skips 1 run (02:30)\n"
                    "  2026-11-01 clocks go back from 02:00 to 01:00 (-0400 to -0500): no effect\n"
                    "Scheduled: [30 1 * * *] -> report\n"
                    "  2026-03-08 clocks go forward from 02:00 to 03:00 (-0500 to -0400): no effect\n"
                    "  2026-11-01 clocks go back from 02:00 to 01:00 (-0400 to -0500): doubles 1 run (01:30)\n"
                    "Scheduled: [* 2 * * *] -> poll\n"
                    "  2026-03-08 clocks go forward from 02:00 to 03:00 (-0500 to -0400): skips 60 runs (02:00-02:59)\n"
                    "  2026-11-01 clocks go back from 02:00 to 01:00 (-0400 to -0500): no effect\n"
                    "Scheduled: [0 12 * * *] -> noon\n"
                    "  2026-03-08 clocks go forward from 02:00 to 03:00 (-0500 to -0400): no effect\n"
                    "  2026-11-01 clocks go back from 02:00 to 01:00 (-0400 to -0500): no effect\n"
                    "Successfully loaded 4 tasks.\n");
  EXPECT_EQ(ny.status, 0);
  // The end of each span is not part of it. Going back from 02:00 to 01:30 repeats 01:30, 01:40
  // and 01:50 but not 02:00; going forward from 02:00 to 02:30 skips 02:00, 02:10 and 02:20 but
  // not 02:30.
  PlanRun lordHowe = runWith({"--schedule", "*/10 * * * *", "--changes", "1", "--from", "2026-01-01 00:00:00"},
                             zoneNamed("Australia/Lord_Howe"));
  EXPECT_EQ(lordHowe.out,
            "2026-04-05 clocks go back from 02:00 to 01:30 (+1100 to +1030): doubles 3 runs (01:30-01:50)\n"
            "2026-10-04 clocks go forward from 02:00 to 02:30 (+1030 to +1100): skips 3 runs (02:00-02:20)\n");
  // With no --from, the span starts at the current time. Tokyo has no change in it, and one line
  // must say so instead of the output being empty.
  PlanRun tokyo = runWith({"--schedule", "* * * * *", "--changes", "3"}, zoneNamed("Asia/Tokyo"));
  EXPECT_EQ(tokyo.out, "no clock changes\n");
}

// A change whose local times before and after it fall on different dates
// shows both dates, and the runs it touches show theirs when they are not
// all on the date the line begins with: a day skipped in Apia, a day
// repeated in Sitka, an hour repeated before midnight in Beirut.
TEST(Plan, ChangesAcrossADateShowTheDates) {
  // In Sitka the offsets +145847 and -090113 lie exactly 24 hours apart (14:58:47 + 9:01:13), so a
  // whole day comes twice and a task on every half hour doubles 2 * 24 = 48 runs. In Apia the step
  // from -1000 to +1400 is also 24 hours, but forward, so the single noon of December 30 is lost.
  struct Case {
    const char* zone;
    const char* schedule;
    const char* from;
    // The skipped noon in Apia is printed as plain "12:00" because it falls on the date at the
    // start of the line. In Beirut the line begins with October 26, while the repeated 23:30
    // belongs to the 25th, so its date has to be shown.
    std::string out;
  } cases[] = {
      {"Pacific/Apia", "0 12 * * *", "2011-06-01 00:00:00",
       "2011-09-24 clocks go forward from 03:00 to 04:00 (-1100 to -1000): no effect\n"
       "2011-12-30 clocks go forward from 2011-12-30 00:00 to 2011-12-31 00:00 (-1000 to +1400): skips 1 run (12:00)\n"
       "2012-04-01 clocks go back from 04:00 to 03:00 (+1400 to +1300): no effect\n"},
      {"America/Sitka", "*/30 * * * *", "1867-01-01 00:00:00",
       "1867-10-19 clocks go back from 1867-10-19 15:30 to 1867-10-18 15:30 (+145847 to -090113): doubles 48 runs "
       "(1867-10-18 15:30-1867-10-19 15:00)\n"},
      {"America/Sitka", "0 18 * * *", "1867-01-01 00:00:00",
       "1867-10-19 clocks go back from 1867-10-19 15:30 to 1867-10-18 15:30 (+145847 to -090113): doubles 1 run "
       "(1867-10-18 18:00)\n"},
      {"Asia/Beirut", "30 23 * * *", "2025-01-01 00:00:00",
       "2025-03-30 clocks go forward from 00:00 to 01:00 (+0200 to +0300): no effect\n"
       "2025-10-26 clocks go back from 2025-10-26 00:00 to 2025-10-25 23:00 (+0300 to +0200): doubles 1 run "
       "(2025-10-25 23:30)\n"},
  };
  for (const Case& c : cases) {
    PlanRun run = runWith({"--schedule", c.schedule, "--changes", "1", "--from", c.from}, zoneNamed(c.zone));
    EXPECT_EQ(run.out, c.out) << c.zone << " '" << c.schedule << "'";
    EXPECT_EQ(run.status, 0) << c.zone;
  }
}

TEST(Plan, ScheduleTexts) {
  // Two different endings have to stay apart: "none" for a schedule that matches no date, such as
  // February 30, and "more after ..." for one whose next match lies beyond 2200. From March 2196
  // the next February 29 is in 2204, since 2200 is not a leap year. A --count of 0 prints neither.
  struct Case {
    std::vector<std::string> args;
    std::string out;
    // A field out of range is an error in the schedule, printed to standard output with status 1.
    // Text that does not have five fields, such as "@daily", is a usage error with status 2 and is
    // checked in UsageErrorsAndHelp.
    int status;
  } cases[] = {
      // The offset picks the second 01:30; without it the first is meant.
      {{"--schedule", "0 * * * *", "--from", "2025-11-02 01:30:00 -0500", "--count", "2"},
       "2025-11-02 02:00:00 -0500 Sun\n2025-11-02 03:00:00 -0500 Sun\n",
       0},
      {{"--schedule", "0 * * * *", "--from", "2025-11-02 01:30:00", "--count", "2"},
       "2025-11-02 01:00:00 -0500 Sun  repeated (2 of 2)\n2025-11-02 02:00:00 -0500 Sun\n",
       0},
      // A fraction: the whole second after it is the next activation.
      {{"--schedule", "* * * * *", "--from=2025-06-01 10:14:59.250", "--count=1"},
       "2025-06-01 10:15:00 -0400 Sun\n",
       0},
      // Fields are cut as in a task line.
      {{"--schedule", " 0\t0  29 2 * ", "--from", "2025-01-01 00:00:00", "--count", "2"},
       "2028-02-29 00:00:00 -0500 Tue\n2032-02-29 00:00:00 -0500 Sun\n",
       0},
      // Eight years to the next leap day: 2100 is not a leap year.
      {{"--schedule", "0 0 29 2 *", "--from", "2096-03-01 00:00:00", "--count", "2"},
       "2104-02-29 00:00:00 -0500 Fri\n2108-02-29 00:00:00 -0500 Wed\n",
       0},
      {{"--schedule", "0 0 29 2 *", "--from", "2196-03-01 00:00:00"},
       "more after 2200-12-31 23:59:59, the last local time shown\n",
       0},
      {{"--schedule", "0 0 30 2 *", "--from", "2096-03-01 00:00:00"}, "none\n", 0},
      {{"--schedule", "0 0 29 2 *", "--from", "2025-01-01 00:00:00", "--count", "0"}, "", 0},
      // Nothing is listed past the end of 2200, which the last second of it
      // is not.
      {{"--schedule", "59 23 31 12 *", "--from", "2199-06-01 00:00:00", "--count", "3"},
       "2199-12-31 23:59:00 -0500 Tue\n2200-12-31 23:59:00 -0500 Wed\n"
       "more after 2200-12-31 23:59:59, the last local time shown\n",
       0},
      {{"--schedule", "61 * * * *"}, "end of range (61) above maximum (59): 61\n", 1},
  };
  for (const Case& c : cases) {
    PlanRun run = runWith(c.args, zoneNamed("America/New_York"));
    // The schedule text at args[1] labels a failure, so each case here must begin with --schedule
    // and its value; a shorter list would be read past its end.
    EXPECT_EQ(run.out, c.out) << c.args[1];
    EXPECT_EQ(run.err, "") << c.args[1];
    EXPECT_EQ(run.status, c.status) << c.args[1];
  }
}

TEST(Plan, ActivationLine) {
  // The second case adds 999 ms to the last second of a year: the fraction must be cut off, as
  // rounding up would print January 1. The third has an offset with seconds, which are then
  // printed as two more digits, -045602, while offsets of whole minutes keep four.
  struct Case {
    ZonePtr zone;
    Instant t;
    const char* line;
  } cases[] = {
      {utcZone(), at(2025, 1, 5, 0, 0, 0, 0s), "2025-01-05 00:00:00 +0000 Sun"},
      {fixedZone(5h + 30min), at(2025, 12, 31, 23, 59, 59, 5h + 30min) + 999ms, "2025-12-31 23:59:59 +0530 Wed"},
      {fixedZone(-(4h + 56min + 2s)), at(1883, 11, 18, 9, 5, 7, -(4h + 56min + 2s)), "1883-11-18 09:05:07 -045602 Sun"},
      {fixedZone(-9h - 30min), at(2024, 2, 29, 1, 2, 3, -9h - 30min), "2024-02-29 01:02:03 -0930 Thu"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatActivation(c.t, *c.zone), c.line);
}

TEST(Plan, FromTimes) {
  const TimeZone& ny = zoneNamed("America/New_York");
  const TimeZone& berlin = zoneNamed("Europe/Berlin");
  // A repeated local time without an offset means its first pass, so Berlin's 02:59:59 is taken at
  // +0200, while 03:00:00, the first time after the repeated hour, exists only at +0100. A
  // fraction is scaled by its place: ".5" is 500 ms, and nine digits reach single nanoseconds.
  struct Case {
    const TimeZone& zone;
    const char* text;
    Instant want;
  } cases[] = {
      {ny, "2025-11-02 01:30:00", at(2025, 11, 2, 1, 30, 0, -4h)},
      {ny, "2025-11-02 01:30:00 -0400", at(2025, 11, 2, 1, 30, 0, -4h)},
      {ny, "2025-11-02 01:30:00 -0500", at(2025, 11, 2, 1, 30, 0, -5h)},
      {ny, "2025-11-02 01:59:59.999999999 -0500", at(2025, 11, 2, 1, 59, 59, -5h) + 999999999ns},
      {ny, "2025-03-09 03:00:00", at(2025, 3, 9, 3, 0, 0, -4h)},
      {ny, "2025-03-09 01:59:59.5", at(2025, 3, 9, 1, 59, 59, -5h) + 500ms},
      {berlin, "2025-10-26 02:00:00 +0100", at(2025, 10, 26, 2, 0, 0, 1h)},
      {berlin, "2025-10-26 02:59:59", at(2025, 10, 26, 2, 59, 59, 2h)},
      {berlin, "2025-10-26 03:00:00", at(2025, 10, 26, 3, 0, 0, 1h)},
      // The first and last local times taken.
      {ny, "1700-01-01 00:00:00", at(1700, 1, 1, 0, 0, 0, -(4h + 56min + 2s))},
      {ny, "2200-12-31 23:59:59.999999999", at(2200, 12, 31, 23, 59, 59, -5h) + 999999999ns},
  };
  for (const Case& c : cases) {
    Expected<Instant> got = parsePlanTime(c.text, c.zone);
    // ASSERT leaves the test here, because the next line dereferences the result, which holds a
    // value only on success. The message adds the parser's error to show why the text was refused.
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text << ": got " << testing_support::localText(*got, c.zone);
  }

  // An offset does not rescue a time the clocks skip: 02:30 on March 9 is refused with or without
  // -0500. For a time that exists, a wrong offset is answered with the offsets valid there, two
  // for a repeated hour and one otherwise. Well-formed dates out of range, year 0000 included, get
  // the message about the range and not the one about a date that does not exist.
  struct Refused {
    const char* text;
    const char* error;
  } refused[] = {
      {"2025-03-09 02:30:00", "--from: the local time '2025-03-09 02:30:00' does not exist (the clocks skip it)"},
      {"2025-03-09 02:30:00 -0500",
       "--from: the local time '2025-03-09 02:30:00 -0500' does not exist (the clocks skip it)"},
      {"2025-11-02 01:30:00 +0000",
       "--from: the local time of '2025-11-02 01:30:00 +0000' has the UTC offset -0400 or -0500 here"},
      {"2025-06-01 12:00:00 -0500",
       "--from: the local time of '2025-06-01 12:00:00 -0500' has the UTC offset -0400 here"},
      {"2025-02-29 12:00:00", "--from: no such date and time: '2025-02-29 12:00:00'"},
      {"2025-06-01 24:00:00", "--from: no such date and time: '2025-06-01 24:00:00'"},
      {"2025-06-01 12:00:00 +2400", "--from: no such UTC offset in '2025-06-01 12:00:00 +2400'"},
      {"1699-12-31 23:59:59", "--from: '1699-12-31 23:59:59' is outside the local times orbilet-plan takes: "
                              "1700-01-01 00:00:00 to 2200-12-31 23:59:59"},
      {"2201-01-01 00:00:00 -0500", "--from: '2201-01-01 00:00:00 -0500' is outside the local times orbilet-plan "
                                    "takes: 1700-01-01 00:00:00 to 2200-12-31 23:59:59"},
      {"0000-01-01 00:00:00", "--from: '0000-01-01 00:00:00' is outside the local times orbilet-plan takes: "
                              "1700-01-01 00:00:00 to 2200-12-31 23:59:59"},
      {"9999-12-31 23:59:00", "--from: '9999-12-31 23:59:00' is outside the local times orbilet-plan takes: "
                              "1700-01-01 00:00:00 to 2200-12-31 23:59:59"},
  };
  for (const Refused& r : refused) {
    Expected<Instant> got = parsePlanTime(r.text, ny);
    // error() may be read only after a failed parse, so an unexpected success has to end the test
    // before the text is compared.
    ASSERT_FALSE(got) << r.text;
    EXPECT_EQ(got.error().text(), r.error);
  }
  // Each entry strays from the layout in a small way: a T between date and time, a month of one
  // digit, seconds left out, a point without digits, ten digits of fraction, a stray blank, or an
  // offset that is short, unsigned or written as Z. The parser must refuse them all rather than
  // trim or guess.
  const char* badLayouts[] = {"2025-06-01",           "2025-06-01T12:00:00",     "2025-6-01 12:00:00",
                              "2025-06-01 12:00",     "2025-06-01 12:00:00.",    "2025-06-01 12:00:00.1234567890",
                              "2025-06-01 12:00:00 ", "2025-06-01 12:00:00 -05", "2025-06-01 12:00:00 0500",
                              "2025-06-01 12:00:00Z", " 2025-06-01 12:00:00",    ""};
  for (const char* text : badLayouts) {
    Expected<Instant> got = parsePlanTime(text, ny);
    ASSERT_FALSE(got) << text;
    // The refused text is quoted back unchanged, with any blanks at its ends, so the reader can
    // see what was wrong with it.
    EXPECT_EQ(got.error().text(), "--from: expected 'YYYY-MM-DD HH:MM:SS', optionally with a fraction '.fff' and an "
                                  "offset ' +HHMM', not '" +
                                      std::string(text) + "'");
  }
}

// Each task's time limit and overlap rule, and its catch-up, above its
// preview, each pair when it is not the built-in one; a refused directive
// makes the file not clean, and its task is previewed with the defaults.
TEST(Plan, TaskSettingsAboveThePreview) {
  // A directive covers only the next task line. The report task has none above it and must not
  // inherit the 4h limit of the backup task.
  const std::string file = "#orbilet: time-limit=4h overlap=skip\n"
                           "0 2 * * * backup\n"
                           "0 3 * * * report\n"
                           "#orbilet: time-limit=none\n"
                           "0 4 * * * sweep\n";
  // Options set the defaults, and a directive replaces only the values it names: with --time-limit
  // 90m and --overlap=replace, the sweep task's time-limit=none lifts the limit but keeps replace.
  // Settings are printed when they differ from the built-in ones, not from the options. So with
  // --catch-up-within 6h, the last task shows 6h0m0s though its directive was refused, while
  // sweep, set back to 24h, shows nothing.
  struct Case {
    std::vector<std::string> args;
    std::string file;
    std::string out;
    // One bad value voids the whole directive. In "overlap=skip time-limit=2hours" the valid
    // overlap=skip is dropped too, so the backup task prints no settings line. That, and a
    // directive with no task after it, makes the status 1.
    int status;
  } cases[] = {
      {{},
       file,
       "Scheduled: [0 2 * * *] -> backup\n"
       "  time-limit=4h0m0s overlap=skip\n"
       "  2025-06-02 02:00:00 +0000 Mon\n"
       "Scheduled: [0 3 * * *] -> report\n"
       "  2025-06-02 03:00:00 +0000 Mon\n"
       "Scheduled: [0 4 * * *] -> sweep\n"
       "  2025-06-02 04:00:00 +0000 Mon\n"
       "Successfully loaded 3 tasks.\n",
       0},
      // As the daemon would be started: every task shows what it gets.
      {{"--time-limit", "90m", "--overlap=replace"},
       file,
       "Scheduled: [0 2 * * *] -> backup\n"
       "  time-limit=4h0m0s overlap=skip\n"
       "  2025-06-02 02:00:00 +0000 Mon\n"
       "Scheduled: [0 3 * * *] -> report\n"
       "  time-limit=1h30m0s overlap=replace\n"
       "  2025-06-02 03:00:00 +0000 Mon\n"
       "Scheduled: [0 4 * * *] -> sweep\n"
       "  time-limit=none overlap=replace\n"
       "  2025-06-02 04:00:00 +0000 Mon\n"
       "Successfully loaded 3 tasks.\n",
       0},
      {{},
       "#orbilet: overlap=skip time-limit=2hours\n0 2 * * * backup\n#orbilet: overlap=skip\n",
       "Warning: Skipping directive on line 1 of orbilet.ini: time-limit: a duration such as 90s, 45m, 2h, 3d or "
       "1h30m, not '2hours'; the next task is scheduled with the default settings\n"
       "Scheduled: [0 2 * * *] -> backup\n"
       "  2025-06-02 02:00:00 +0000 Mon\n"
       "Warning: Skipping directive on line 3 of orbilet.ini: no task line follows it\n"
       "Successfully loaded 1 tasks.\n",
       1},
      // A --schedule text has the settings of the options.
      {{"--schedule", "0 2 * * *", "--overlap", "skip"},
       "",
       "time-limit=none overlap=skip\n"
       "2025-06-02 02:00:00 +0000 Mon\n",
       0},
      {{"--schedule", "0 2 * * *", "--catch-up", "once"},
       "",
       "catch-up=once catch-up-within=24h0m0s\n"
       "2025-06-02 02:00:00 +0000 Mon\n",
       0},
      {{"--catch-up-within", "6h"},
       "#orbilet: catch-up=once\n0 2 * * * backup\n#orbilet: time-limit=1h catch-up=once catch-up-within=90m\n"
       "0 3 * * * report\n#orbilet: catch-up-within=24h\n0 4 * * * sweep\n#orbilet: catch-up=twice\n0 5 * * * last\n",
       "Scheduled: [0 2 * * *] -> backup\n"
       "  catch-up=once catch-up-within=6h0m0s\n"
       "  2025-06-02 02:00:00 +0000 Mon\n"
       "Scheduled: [0 3 * * *] -> report\n"
       "  time-limit=1h0m0s overlap=allow catch-up=once catch-up-within=1h30m0s\n"
       "  2025-06-02 03:00:00 +0000 Mon\n"
       "Scheduled: [0 4 * * *] -> sweep\n"
       "  2025-06-02 04:00:00 +0000 Mon\n"
       "Warning: Skipping directive on line 7 of orbilet.ini: catch-up: none or once, not 'twice'; the next task is "
       "scheduled with the default settings\n"
       "Scheduled: [0 5 * * *] -> last\n"
       "  catch-up=none catch-up-within=6h0m0s\n"
       "  2025-06-02 05:00:00 +0000 Mon\n"
       "Successfully loaded 4 tasks.\n",
       1},
  };
  for (const Case& c : cases) {
    // One activation per task keeps the expected text short. With no --from, these cases run from
    // the default time of runWith, and the dates expected need it to lie between 05:00 on June 1
    // and 02:00 on June 2, 2025, in UTC.
    std::vector<std::string> args = {"--count", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // No file is named in the arguments, so the program falls back to orbilet.ini, the name the
    // warnings show.
    PlanRun run = runWith(args, zoneNamed("UTC"), c.file);
    EXPECT_EQ(run.out, c.out) << c.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, c.status) << c.out;
  }
}

TEST(Plan, UsageErrorsAndHelp) {
  // The word after an option that needs a value is taken as that value even when it begins with a
  // dash, so "-1" is reported as a bad count and not as an unknown option. The span of --changes
  // has to end within the range as well: one year from 2200-01-01 reaches 2201-01-01, just past
  // the last second taken.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--count"}, "--count needs a value"},
      {{"--count", "-1"}, "--count: expected a whole number from 0 to 100000, not '-1'"},
      {{"--count=100001"}, "--count: expected a whole number from 0 to 100000, not '100001'"},
      {{"--count", "5x"}, "--count: expected a whole number from 0 to 100000, not '5x'"},
      {{"--verbose"}, "unknown option '--verbose'"},
      {{"-c", "3"}, "unknown option '-c'"},
      {{"a.ini", "b.ini"}, "more than one task file given: 'a.ini' and 'b.ini'"},
      {{"--schedule", "* * * * *", "a.ini"}, "--schedule takes no task file"},
      {{"--schedule", "@daily"}, "--schedule: expected the five fields 'M H DOM MON DOW', not '@daily'"},
      {{"--schedule", "TZ=UTC 0 2 * * *"},
       "--schedule: expected the five fields 'M H DOM MON DOW', not 'TZ=UTC 0 2 * * *'"},
      {{"--from", "tomorrow"},
       "--from: expected 'YYYY-MM-DD HH:MM:SS', optionally with a fraction '.fff' and an offset ' +HHMM', not "
       "'tomorrow'"},
      {{"--from", "2025-03-09 02:30:00"},
       "--from: the local time '2025-03-09 02:30:00' does not exist (the clocks skip it)"},
      {{"--changes", "0"}, "--changes: expected a number of years from 1 to 100, not '0'"},
      {{"--changes=101"}, "--changes: expected a number of years from 1 to 100, not '101'"},
      {{"--changes", "one"}, "--changes: expected a number of years from 1 to 100, not 'one'"},
      {{"--time-limit", "0m"}, "--time-limit: a duration longer than zero, not '0m'"},
      {{"--time-limit"}, "--time-limit needs a value"},
      {{"--overlap", "forbid"}, "--overlap: allow, skip or replace, not 'forbid'"},
      {{"--catch-up", "always"}, "--catch-up: none or once, not 'always'"},
      {{"--catch-up-within=0s"}, "--catch-up-within: a duration longer than zero, not '0s'"},
      {{"--from", "1600-01-01 00:00:00"},
       "--from: '1600-01-01 00:00:00' is outside the local times orbilet-plan takes: 1700-01-01 00:00:00 to "
       "2200-12-31 23:59:59"},
      {{"--changes", "100", "--from", "2170-01-01 00:00:00"},
       "--changes 100: the span from 2170-01-01 00:00:00 ends past 2200-12-31 23:59:59, the last local time "
       "orbilet-plan takes"},
      {{"--changes", "1", "--from", "2200-01-01 00:00:00"},
       "--changes 1: the span from 2200-01-01 00:00:00 ends past 2200-12-31 23:59:59, the last local time "
       "orbilet-plan takes"},
  };
  for (const Case& c : cases) {
    // The file text is a valid task, so an empty output shows that the arguments are checked
    // before anything is previewed. The zone matters too: 02:30 on March 9 is refused only where
    // the clocks skip it.
    PlanRun run = runWith(c.args, zoneNamed("America/New_York"), "0 12 * * * ok\n");
    EXPECT_EQ(run.status, 2) << c.error;
    EXPECT_EQ(run.out, "") << c.error;
    // The whole error text is compared: the program's name, one message, a blank line and then the
    // usage.
    EXPECT_EQ(run.err, "orbilet-plan: " + std::string(c.error) + "\n\n" + planUsage());
  }

  // A machine clock set past the range is refused, as a --from would be.
  PlanRun late =
      runWith({"--count", "1"}, zoneNamed("America/New_York"), "0 12 * * * ok\n", false, at(2250, 6, 1, 12, 0, 0, -4h));
  // No --from was given here, so the message speaks of the time now and suggests giving --from
  // instead of blaming an option.
  EXPECT_EQ(late.status, 2);
  EXPECT_EQ(late.out, "");
  EXPECT_EQ(late.err, "orbilet-plan: the time now, 2250-06-01 12:00:00, is outside the local times orbilet-plan "
                      "takes: 1700-01-01 00:00:00 to 2200-12-31 23:59:59; give --from\n\n" +
                          planUsage());

  // Only the first list spells out its type. The compiler deduces the element type of the range
  // from it, and bare braces throughout would not compile.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"-h", "--count", "2"}, {"/?"}, {"--json", "/?"}}) {
    // Help wins wherever it stands among the options, even after "--json". No file text is passed,
    // so an attempt to open a file would show up as an error and status 2.
    PlanRun run = runWith(args, zoneNamed("UTC"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, planUsage());
    EXPECT_EQ(run.err, "");
  }
  // The version and nothing else: no file is read. After "--" it is a file.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--version"}, {"--version", "--count", "2", "a.ini"}}) {
    PlanRun run = runWith(args, zoneNamed("UTC"));
    EXPECT_EQ(run.status, 0);
    // The expected text is built from the same functions that supply the version and commit, so a
    // new release needs no change here.
    EXPECT_EQ(run.out,
              "orbilet-plan " + std::string(orbiletVersion()) + " (commit " + std::string(orbiletCommit()) + ")\n");
    EXPECT_EQ(run.err, "");
    // An empty name shows that a.ini, though given, was not opened.
    EXPECT_EQ(run.opened, "");
  }
  // Here an empty file text is passed, so the file opens and has no tasks, unlike a call without
  // the text, where the open would fail.
  EXPECT_EQ(runWith({"--", "--version"}, zoneNamed("UTC"), "").opened, "--version");
  // "--" ends the options: a file may start with "-".
  PlanRun run = runWith({"--", "-tasks.ini"}, zoneNamed("UTC"), "");
  EXPECT_EQ(run.opened, "-tasks.ini");
  // A file without any tasks is not an error.
  EXPECT_EQ(run.status, 0);
  // ... and the usage's question is a file's name after it.
  PlanRun file = runWith({"--", "/?"}, zoneNamed("UTC"), "");
  EXPECT_EQ(file.opened, "/?");
}

}  // namespace
}  // namespace orbilet
