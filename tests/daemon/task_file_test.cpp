/*
 * Runs task file texts held in memory through readTaskLines and compares the messages, their line
 * numbers, the tasks offered and the counts of registered and refused lines. The helpers load and
 * loadWithSettings connect the two callbacks to a result struct, and the tables of cases go
 * through one or the other. The add callback plays the runner's part: a schedule beginning with
 * "x" makes it return an error, which the reader has to report and count. Many cases are read
 * again in pieces of other sizes, because the outcome must not depend on where a read ends. The
 * last two tests use openTaskFile on real paths instead.
 */
#include "daemon/task_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/daemon/memory_source_testing.h"

namespace orbilet {
namespace {

using testing_support::MemoryReads;
using testing_support::MemorySource;

// One reading as the callbacks saw it. messages and lines grow together, so lines[i] belongs to
// messages[i].
struct Load {
  std::vector<std::string> messages;
  // nullopt marks a message about the file as a whole, such as a failed read or a refused
  // encoding.
  std::vector<std::optional<long long>> lines;  // the line of each message
  // Schedule and command of the accepted tasks only, in the order they were offered.
  std::vector<std::pair<std::string, std::string>> added;
  TaskLineCounts count;
};

// Loads with a runner that refuses schedules beginning with "x".
Load load(const std::string& bytes, std::size_t chunk = 1 << 20, std::size_t failAfter = std::string::npos) {
  Load result;
  // The defaults read the text in pieces of 1 MiB and put the failure at npos, beyond the end of
  // the text, so a test that passes only bytes sees no read error.
  MemorySource source(bytes, MemoryReads{.pieces = {chunk}, .failAfter = failAfter});
  result.count = readTaskLines(
      source,
      [&](const std::string& scheduleText, const std::string& command, const TaskSettings&) -> Status {
        // The reader puts this text after "Error scheduling [command]: ", so the expected messages
        // repeat it word for word. An empty schedule would be harmless here, since index 0 of an
        // empty std::string is a NUL.
        if (scheduleText[0] == 'x') return Error("failed to parse int from x: bad");
        // Reached only when the schedule is not refused; loadWithSettings records its tasks before
        // that check instead.
        result.added.emplace_back(scheduleText, command);
        return Status::success();
      },
      [&](const std::string& message, std::optional<long long> line) {
        result.messages.push_back(message);
        result.lines.push_back(line);
      });
  return result;
}

using Messages = std::vector<std::string>;

// A task line is five schedule fields and then a command. Runs of white space between words become
// one space in both, even inside quotes: "a   b" is scheduled as "a b". An invalid line is only
// trimmed at its ends, so "  a   b\tc  " is reported with its inner spaces and tab. A # starts a
// comment only as the first character that is not white space, which is why "a#b # c" stays whole.
// The no-break space C2 A0 and the ideographic space E3 80 80 separate fields, but a lone A0 byte
// does not.
TEST(TaskFile, LineKindsAndWhiteSpace) {
  struct Case {
    std::string file;
    Messages messages;
  } cases[] = {
      {"", {}},
      {"\n  \n\t\r\n# comment\n   # indented comment\n#\n", {}},
      {"* * * * *\n", {"Skipping invalid line: * * * * *"}},
      {"  a   b\tc  \n", {"Skipping invalid line: a   b\tc"}},
      {"* * * * * job\n", {"Scheduled: [* * * * *] -> job"}},
      {"*\t*  *   * *  echo   \"a   b\"\t \n", {"Scheduled: [* * * * *] -> echo \"a b\""}},
      {"0 5 * * * a#b # c\n", {"Scheduled: [0 5 * * *] -> a#b # c"}},
      {"*\xC2\xA0* * * *\xE3\x80\x80"
       "job\n",
       {"Scheduled: [* * * * *] -> job"}},
      {"*\xA0* * * * job\n",
       {"Warning: Line 1 of orbilet.ini is not valid UTF-8; save the file as UTF-8",
        "Skipping invalid line: *\xA0* * * * job"}},
      {"x * * * * job two\n", {"Error scheduling [job two]: failed to parse int from x: bad"}},
      // A UTF-8 byte-order mark at the start of the file is not text.
      {"\xEF\xBB\xBF* * * * * job\n", {"Scheduled: [* * * * *] -> job"}},
      {"\xEF\xBB\xBF# comment\n", {}},
      // CR LF and LF alike; CR alone is white space inside one line.
      {"* * * * * a\r\n1 2 3 4 5 b\r\n", {"Scheduled: [* * * * *] -> a", "Scheduled: [1 2 3 4 5] -> b"}},
      {"* * * * * a\r1 2 3 4 5 b\r", {"Scheduled: [* * * * *] -> a 1 2 3 4 5 b"}},
      {"# a\r* * * * * b\r", {}},
      {"* * * * * last line without LF", {"Scheduled: [* * * * *] -> last line without LF"}},
  };
  for (const Case& c : cases) {
    // The default chunk is larger than these texts, so splitting a line between reads plays no
    // part here.
    Load got = load(c.file);
    EXPECT_EQ(got.messages, c.messages) << c.file;
  }
}

TEST(TaskFile, TasksAreAddedInFileOrderAndCounted) {
  Load got = load("* * * * * a\nbad line\n* * * * * a\nx 1 2 3 4 c\n0 0 1 1 * d e\n");
  EXPECT_EQ(got.count.registered, 3);
  EXPECT_EQ(got.count.refused, 2);
  std::vector<std::pair<std::string, std::string>> added = {{"* * * * *", "a"},
                                                            {"* * * * *", "a"},
                                                            {"0 0 1 1 *", "d e"}};
  EXPECT_EQ(got.added, added);
  EXPECT_EQ(got.messages,
            (Messages{"Scheduled: [* * * * *] -> a", "Skipping invalid line: bad line", "Scheduled: [* * * * *] -> a",
                      "Error scheduling [c]: failed to parse int from x: bad", "Scheduled: [0 0 1 1 *] -> d e"}));
}

TEST(TaskFile, LongLinesAreSkippedWholeWithAWarning) {
  // The prefix is 10 bytes long, so fits holds 65525 letters after it and lands exactly on the
  // limit.
  const std::string task = "* * * * * ";
  const std::string fits = task + std::string(maxTaskLineLength - task.size(), 'a');  // 65535 bytes
  const std::string tooLong = fits + "b";
  // A CR before the LF counts towards the limit.
  const std::string fitsWithCr = fits.substr(0, fits.size() - 1) + "\r";
  // A long comment whose tail looks like a task must not become one.
  const std::string longComment = "#" + std::string(maxTaskLineLength, ' ') + "* * * * * tail";
  const std::string file = fits + "\n" + tooLong + "\n" + fitsWithCr + "\n" + fits + "\r\n" + longComment + "\n" +
                           "* * * * * after\n" + tooLong;
  const std::string scheduled = "Scheduled: [* * * * *] -> ";
  // The first size takes the whole file in one read. With 4096 and 7 the long lines run over many
  // reads, so the length has to be kept from one read to the next and the rest of a skipped line
  // dropped up to its LF.
  for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{7}}) {
    Load got = load(file, chunk);
    // An assertion, because the checks below index messages 0 to 6 and would run past the end of a
    // shorter list.
    ASSERT_EQ(got.messages.size(), 7u) << chunk;
    // Messages with a whole line in them are checked by size, not printed.
    EXPECT_EQ(got.messages[0].size(), scheduled.size() + fits.size() - task.size());
    EXPECT_EQ(got.messages[1], "Warning: Skipping line 2 of orbilet.ini: longer than 65535 bytes");
    // One byte less than the first message: the CR counted towards the length but is trimmed from
    // the command as white space.
    EXPECT_EQ(got.messages[2].size(), scheduled.size() + fits.size() - task.size() - 1);
    EXPECT_EQ(got.messages[3], "Warning: Skipping line 4 of orbilet.ini: longer than 65535 bytes");
    EXPECT_EQ(got.messages[4], "Warning: Skipping line 5 of orbilet.ini: longer than 65535 bytes");
    EXPECT_EQ(got.messages[5], "Scheduled: [* * * * *] -> after");
    EXPECT_EQ(got.messages[6], "Warning: Skipping line 7 of orbilet.ini: longer than 65535 bytes");
    EXPECT_EQ(got.lines, (std::vector<std::optional<long long>>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(got.count.registered, 3);
    EXPECT_EQ(got.count.refused, 4);  // the long comment too: what it was cannot be known
  }
}

TEST(TaskFile, ReadErrorEndsTheReadingWithAWarning) {
  // The first line with its LF is 12 bytes, the same as failAfter, so task a is complete before
  // the failure and b is not reached. The pieces of 5 bytes do not end where that line does. What
  // was registered before the error stays registered.
  Load got = load("* * * * * a\n* * * * * b\n", 5, 12);
  EXPECT_EQ(got.messages, (Messages{"Scheduled: [* * * * *] -> a",
                                    "Warning: Could not read orbilet.ini: read: the device is not ready"}));
  // The warning has no line number, as the failure belongs to the file and not to a line.
  EXPECT_EQ(got.lines, (std::vector<std::optional<long long>>{1, std::nullopt}));
  EXPECT_EQ(got.count.registered, 1);
}

// The settings each task is offered with, over defaults of no limit and
// allow unless given: "limit/overlap" in seconds, or "none", then
// "/catch-up/within" in seconds when either is not the built-in one.
struct SettingsLoad {
  Messages messages;
  std::vector<std::optional<long long>> lines;
  std::vector<std::string> settings;  // "command: limit/overlap[/catch-up/within]" of each task offered
  TaskLineCounts count;
};

SettingsLoad loadWithSettings(const std::string& bytes, const TaskSettings& defaults = {}) {
  SettingsLoad result;
  // Pieces of 3 bytes cut through the "#orbilet:" prefix, the keys and the values, so a directive
  // has to be put together before it is interpreted.
  MemorySource source(bytes, MemoryReads{.pieces = {3}});
  // The file name is passed only to reach the defaults behind it; load leaves both out and gets
  // the same name in its messages.
  result.count = readTaskLines(
      source,
      [&](const std::string& scheduleText, const std::string& command, const TaskSettings& settings) -> Status {
        // For example, a limit of 2h with skip on task a gives "a: 7200/skip", and no limit with
        // allow gives "a: none/allow".
        std::string text = command + ": " +
                           (settings.timeLimit ? std::to_string(settings.timeLimit->count()) : "none") + "/" +
                           std::string(overlapText(settings.overlap));
        // 24 hours is the built-in window. With catch-up=once and catch-up-within=6h the text
        // becomes "a: none/allow/once/21600"; leaving the part out otherwise keeps the cases about
        // limits and overlap short.
        if (settings.catchUp != CatchUp::none || settings.catchUpWithin != std::chrono::hours(24)) {
          text +=
              "/" + std::string(catchUpText(settings.catchUp)) + "/" + std::to_string(settings.catchUpWithin.count());
        }
        // Recorded before the refusal below, so a task that is then refused still shows the
        // settings it was offered with.
        result.settings.push_back(text);
        if (scheduleText[0] == 'x') return Error("failed to parse int from x: bad");
        return Status::success();
      },
      [&](const std::string& message, std::optional<long long> line) {
        result.messages.push_back(message);
        result.lines.push_back(line);
      },
      taskFileName, defaults);
  return result;
}

// A "#orbilet:" line gives its settings to the line after it that is not
// blank or a comment; a file without one means what it always meant.
TEST(TaskFile, DirectivesGiveTheNextTaskItsSettings) {
  // The end of each warning about a directive that cannot be used while a task follows it: the
  // mistake costs the task its settings, not its schedule.
  const std::string defaults = "the next task is scheduled with the default settings";
  const auto skipping = [](int line, const std::string& why) {
    return "Warning: Skipping directive on line " + std::to_string(line) + " of orbilet.ini: " + why;
  };
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> settings;
    Messages warnings;  // the messages other than "Scheduled: ..."
    std::vector<std::optional<long long>> warningLines;
    // A bad directive counts as one refused line although its task is registered. Good directives
    // dropped with it, or lost before an invalid or refused task line, add nothing. Directives
    // with no task after them count one each, hence 2 in that case.
    int refused;
  } cases[] = {
      {"no directives",
       "* * * * * a\n# orbilet: overlap=skip\n#Orbilet: overlap=skip\n* * * * * b\n",
       {"a: none/allow", "b: none/allow"},
       {},
       {},
       0},
      {"the next task line alone",
       "#orbilet: time-limit=2h overlap=skip\n* * * * * a\n* * * * * b\n",
       {"a: 7200/skip", "b: none/allow"},
       {},
       {},
       0},
      {"blank and comment lines between, indented, CR LF",
       "  #orbilet: overlap=replace\r\n\r\n# the nightly backup\r\n   \r\n0 2 * * * backup\r\n",
       {"backup: none/replace"},
       {},
       {},
       0},
      {"two directives in a row add up",
       "#orbilet: time-limit=45m\n# why: it hangs\n#orbilet: overlap=skip\n* * * * * a\n",
       {"a: 2700/skip"},
       {},
       {},
       0},
      {"a key given twice for one task",
       "#orbilet: time-limit=45m\n#orbilet: overlap=skip time-limit=1h\n* * * * * a\n* * * * * b\n",
       {"a: none/allow", "b: none/allow"},
       {skipping(2, "time-limit already given on line 1; " + defaults)},
       {2},
       1},
      // A refused directive gives no key: a later one may give it.
      {"overlap given twice",
       "#orbilet: overlap=skip\n#orbilet: time-limit=1h overlap=allow\n#orbilet: time-limit=2h\n* * * * * a\n",
       {"a: none/allow"},
       {skipping(2, "overlap already given on line 1; " + defaults)},
       {2},
       1},
      {"catch-up, on one line or two",
       "#orbilet: catch-up=once catch-up-within=6h\n* * * * * a\n#orbilet: catch-up=once\n#orbilet: overlap=skip\n"
       "# and\n#orbilet: catch-up-within=90s\n0 2 * * * b\n",
       {"a: none/allow/once/21600", "b: none/skip/once/90"},
       {},
       {},
       0},
      {"catch-up given twice for one task",
       "#orbilet: catch-up=once\n#orbilet: catch-up=none\n* * * * * a\n",
       {"a: none/allow"},
       {skipping(2, "catch-up already given on line 1; " + defaults)},
       {2},
       1},
      {"catch-up-within given twice for one task",
       "#orbilet: catch-up=once catch-up-within=1h\n\n#orbilet: catch-up-within=2h\n* * * * * a\n",
       {"a: none/allow"},
       {skipping(3, "catch-up-within already given on line 1; " + defaults)},
       {3},
       1},
      {"a bad catch-up value",
       "#orbilet: catch-up=always\n* * * * * a\n#orbilet: catch-up=once catch-up-within=1w\n* * * * * b\n",
       {"a: none/allow", "b: none/allow"},
       {skipping(1, "catch-up: none or once, not 'always'; " + defaults),
        skipping(3, "catch-up-within: a duration such as 90s, 45m, 2h, 3d or 1h30m, not '1w'; " + defaults)},
       {1, 3},
       2},
      {"an unknown key: the task runs with the defaults, its other directives dropped",
       "#orbilet: overlap=skip\n#orbilet: time-limt=2h\n* * * * * a\n",
       {"a: none/allow"},
       {skipping(2, "unknown key 'time-limt' (the keys are time-limit, overlap, catch-up and catch-up-within); " +
                        defaults)},
       {2},
       1},
      {"a bad value",
       "#orbilet: time-limit=2x overlap=skip\n* * * * * a\n#orbilet: overlap=never\n* * * * * b\n",
       {"a: none/allow", "b: none/allow"},
       {skipping(1, "time-limit: a duration such as 90s, 45m, 2h, 3d or 1h30m, not '2x'; " + defaults),
        skipping(3, "overlap: allow, skip or replace, not 'never'; " + defaults)},
       {1, 3},
       2},
      {"an empty directive",
       "#orbilet:\n* * * * * a\n",
       {"a: none/allow"},
       {skipping(1, "no settings after '#orbilet:'; " + defaults)},
       {1},
       1},
      {"a directive before an invalid line goes with it",
       "#orbilet: overlap=skip\nbad line\n* * * * * a\n",
       {"a: none/allow"},
       {"Skipping invalid line: bad line"},
       {2},
       1},
      {"a directive before a refused task goes with it",
       "#orbilet: overlap=skip\nx * * * * a\n* * * * * b\n",
       {"a: none/skip", "b: none/allow"},
       {"Error scheduling [a]: failed to parse int from x: bad"},
       {2},
       1},
      {"directives with no task after them",
       "* * * * * a\n#orbilet: overlap=skip\n\n#orbilet: time-limit=1h\n# the end\n",
       {"a: none/allow"},
       {skipping(2, "no task line follows it"), skipping(4, "no task line follows it")},
       {2, 4},
       2},
      {"a bad directive at the end is said once",
       "* * * * * a\n#orbilet: overlap=maybe",
       {"a: none/allow"},
       {skipping(2, "overlap: allow, skip or replace, not 'maybe'; " + defaults)},
       {2},
       1},
  };
  for (const Case& c : cases) {
    SettingsLoad got = loadWithSettings(c.file);
    EXPECT_EQ(got.settings, c.settings) << c.name;
    // Warnings and their line numbers are filtered together to keep the two lists in step. The
    // "Scheduled: " messages can go, because settings already shows which tasks were offered.
    Messages warnings;
    std::vector<std::optional<long long>> lines;
    for (std::size_t i = 0; i < got.messages.size(); ++i) {
      if (got.messages[i].starts_with("Scheduled: ")) continue;
      warnings.push_back(got.messages[i]);
      lines.push_back(got.lines[i]);
    }
    EXPECT_EQ(warnings, c.warnings) << c.name;
    EXPECT_EQ(lines, c.warningLines) << c.name;
    EXPECT_EQ(got.count.refused, c.refused) << c.name;
  }
}

// The daemon's defaults hold for every key a directive does not give, and
// "none" lifts a default limit for one task.
TEST(TaskFile, DirectivesOverrideTheDefaultsKeyByKey) {
  // Limit and overlap both differ from the built-in none/allow, so a value lost on the way to a
  // task would show. The catch-up fields keep their built-in values and stay out of the text.
  const TaskSettings defaults{std::chrono::seconds(3600), Overlap::skip};
  // Task b changes only the overlap and c only the limit, each keeping the other default. The
  // directive before d is refused, and d falls back to 3600/skip, the defaults passed in and not
  // the built-in ones.
  SettingsLoad got =
      loadWithSettings("* * * * * a\n#orbilet: overlap=allow\n* * * * * b\n#orbilet: time-limit=none\n* * * * * c\n"
                       "#orbilet: bad\n* * * * * d\n",
                       defaults);
  EXPECT_EQ(got.settings, (std::vector<std::string>{"a: 3600/skip", "b: 3600/allow", "c: none/skip", "d: 3600/skip"}));
  EXPECT_EQ(got.count.registered, 4);
  EXPECT_EQ(got.count.refused, 1);

  // The same with catch-up defaults. Task b turns catch-up off but keeps the window of 6h, which
  // is still printed because it is not 24h; c changes only the window, and 1d becomes 86400 beside
  // the inherited once.
  TaskSettings once;
  once.catchUp = CatchUp::once;
  once.catchUpWithin = std::chrono::hours(6);
  got =
      loadWithSettings("* * * * * a\n#orbilet: catch-up=none\n* * * * * b\n#orbilet: catch-up-within=1d\n* * * * * c\n",
                       once);
  EXPECT_EQ(got.settings, (std::vector<std::string>{"a: none/allow/once/21600", "b: none/allow/none/21600",
                                                    "c: none/allow/once/86400"}));
}

// UTF-16 code units of an ASCII-and-BMP text, little- or big-endian, with
// the mark in front.
std::string utf16(std::u16string_view text, bool little) {
  // Callers that want the text without the mark cut these two bytes off with substr(2).
  std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t u : text) {
    // U+00E9 splits into lo E9 and hi 00, giving E9 00 in little-endian and 00 E9 in big-endian
    // order. A character beyond the BMP is already two code units in the view, so a surrogate pair
    // comes out right too.
    const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    // The braces build a string of exactly two chars, so a zero high byte is kept and does not end
    // the text.
    out += little ? std::string{lo, hi} : std::string{hi, lo};
  }
  return out;
}

// Files as Windows tools save them: the messages, line numbers and commands
// are those of the text, read a byte at a time or in one piece.
TEST(TaskFile, ByteOrderMarksAndUtf16) {
  const std::u16string text = u"# caf\u00e9\r\n* * * * * echo \u00e9t\u00e9 \U0001F600\r\nbad line\r\n";
  const Messages expected = {"Scheduled: [* * * * *] -> echo \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80",
                             "Skipping invalid line: bad line"};
  struct Case {
    const char* name;
    std::string bytes;
    Messages messages;
  } cases[] = {
      {"UTF-8 mark", "\xEF\xBB\xBF* * * * * echo bom\n", {"Scheduled: [* * * * *] -> echo bom"}},
      {"UTF-16 little-endian", utf16(text, true), expected},
      {"UTF-16 big-endian", utf16(text, false), expected},
      {"unpaired surrogates and an odd last byte",
       utf16(u"* * * * * a\xD800"
             u"b\n* * * * * \xDC00",
             true) +
           "x",
       {"Scheduled: [* * * * *] -> a\xEF\xBF\xBD"
        "b",
        "Scheduled: [* * * * *] -> \xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"a mark after the start is text",
       "* * * * * a\n\xEF\xBB\xBF* * * * * b\n",
       {"Scheduled: [* * * * *] -> a", "Scheduled: [\xEF\xBB\xBF* * * * *] -> b"}},
      {"only a mark", "\xFF\xFE", {}},
      {"the start of a mark",
       "\xEF\xBB",
       {"Warning: Line 1 of orbilet.ini is not valid UTF-8; save the file as UTF-8",
        "Skipping invalid line: \xEF\xBB"}},
  };
  for (const Case& c : cases) {
    // Pieces of 1 and 3 bytes cut through the mark, the code units and the surrogate pair, so
    // unfinished input has to be carried over to the next read.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      Load got = load(c.bytes, chunk);
      EXPECT_EQ(got.messages, c.messages) << c.name << ", chunks of " << chunk;
      // Lines are counted in the text: the comment is line 1 in either form.
      if (c.messages == expected) {
        // Only the two UTF-16 forms of the shared text get here, as the comparison above is on its
        // messages.
        EXPECT_EQ(got.lines, (std::vector<std::optional<long long>>{2, 3})) << c.name;
      }
    }
  }
}

// A file saved in a legacy code page ("ANSI": old Notepad, Set-Content of
// Windows PowerShell): each task line that is not UTF-8 is named, and still
// registered with its bytes as they are.
TEST(TaskFile, LinesThatAreNotUtf8AreNamedAndStillScheduled) {
  const std::string notUtf8 = " of orbilet.ini is not valid UTF-8; save the file as UTF-8";
  // The warning comes before the line's own message and both carry the same line number, so the
  // Windows-1252 case expects 2, 2, 3. The warning does not change what happens to the line: it is
  // then scheduled, skipped as invalid or refused by the callback as usual.
  struct Case {
    const char* name;
    std::string bytes;
    Messages messages;
    std::vector<std::optional<long long>> lines;
    int registered;
  } cases[] = {
      {"Windows-1252",
       "# jobs\r\n0 3 * * * C:\\Caf\xE9\\run.bat\r\n* * * * * echo ok\r\n",
       {"Warning: Line 2" + notUtf8, "Scheduled: [0 3 * * *] -> C:\\Caf\xE9\\run.bat",
        "Scheduled: [* * * * *] -> echo ok"},
       {2, 2, 3},
       2},
      {"the same in UTF-8",
       "0 3 * * * C:\\Caf\xC3\xA9\\run.bat\n",
       {"Scheduled: [0 3 * * *] -> C:\\Caf\xC3\xA9\\run.bat"},
       {1},
       1},
      {"after a UTF-8 mark",
       "\xEF\xBB\xBF* * * * * echo \x80\n",
       {"Warning: Line 1" + notUtf8, "Scheduled: [* * * * *] -> echo \x80"},
       {1, 1},
       1},
      {"each line its own warning",
       "* * * * * a\xE9\n* * * * * b\n* * * * * c\xE9\n",
       {"Warning: Line 1" + notUtf8, "Scheduled: [* * * * *] -> a\xE9", "Scheduled: [* * * * *] -> b",
        "Warning: Line 3" + notUtf8, "Scheduled: [* * * * *] -> c\xE9"},
       {1, 1, 2, 3, 3},
       3},
      {"an invalid line", "caf\xE9\n", {"Warning: Line 1" + notUtf8, "Skipping invalid line: caf\xE9"}, {1, 1}, 0},
      {"a refused line",
       "x * * * * caf\xE9\n",
       {"Warning: Line 1" + notUtf8, "Error scheduling [caf\xE9]: failed to parse int from x: bad"},
       {1, 1},
       0},
      // A comment is never read: its bytes matter to nobody.
      {"a comment", "# caf\xE9\n* * * * * a\n", {"Scheduled: [* * * * *] -> a"}, {2}, 1},
      // A UTF-8 sequence cut by the end of the line, not by a read.
      {"cut at the line's end",
       "* * * * * a\xC3\n\xA9\n",
       {"Warning: Line 1" + notUtf8, "Scheduled: [* * * * *] -> a\xC3", "Warning: Line 2" + notUtf8,
        "Skipping invalid line: \xA9"},
       {1, 1, 2, 2},
       1},
  };
  for (const Case& c : cases) {
    // Pieces of 1 and 2 bytes can separate C3 from A9 in the valid UTF-8 case, which must still
    // give no warning. The check therefore has to look at whole lines and not at single reads.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{1} << 20}) {
      Load got = load(c.bytes, chunk);
      EXPECT_EQ(got.messages, c.messages) << c.name << ", chunks of " << chunk;
      EXPECT_EQ(got.lines, c.lines) << c.name << ", chunks of " << chunk;
      // Counts tasks and not messages: three registered tasks, two of them with a warning, still
      // make 3.
      EXPECT_EQ(got.count.registered, c.registered) << c.name;
    }
  }
}

// UTF-16 without its mark would put a NUL between every two letters of each
// message: such a file is refused whole, with what to do. Anything that is
// not it is read as before, however short.
TEST(TaskFile, Utf16WithoutAMarkIsRefused) {
  const std::string refusal =
      "Error: orbilet.ini is UTF-16 without a byte-order mark (NUL bytes between its characters): no task is read "
      "from it; save it as UTF-8";
  const std::u16string tasks = u"# caf\u00e9\r\n* * * * * echo \u00e9t\u00e9\r\n0 3 * * * C:\\run.bat\r\n";
  // substr(2) removes the mark that utf16 puts in front. In the long line below, U+0100 is stored
  // as 00 01 and the space after it as 20 00, so the very first byte alone would suggest the wrong
  // byte order.
  const std::string littleEndian = utf16(tasks, true).substr(2), bigEndian = utf16(tasks, false).substr(2);
  // Past the bytes looked at, with a letter U+0100 whose NUL sits on the
  // other side.
  const std::string longLine = utf16(u"\u0100 * * * * * echo " + std::u16string(300, u'x') + u"\n", true).substr(2);
  // The explicit length 2 in "one letter" keeps the NUL that a plain C string would lose. The
  // marked copy of the same tasks is read normally, so NUL bytes alone are no reason to refuse.
  // "one byte" and "short UTF-8" make sure that waiting for enough bytes to judge does not swallow
  // a tiny file.
  struct Case {
    const char* name;
    std::string bytes;
    Messages messages;
  } cases[] = {
      {"little-endian", littleEndian, {refusal}},
      {"big-endian", bigEndian, {refusal}},
      {"one short line", utf16(u"* * * * * a", true).substr(2), {refusal}},
      {"a long first line", longLine, {refusal}},
      {"one letter", std::string("a\0", 2), {refusal}},
      {"the same with the mark",
       utf16(tasks, true),
       {"Scheduled: [* * * * *] -> echo \xC3\xA9t\xC3\xA9", "Scheduled: [0 3 * * *] -> C:\\run.bat"}},
      {"short UTF-8", "* * * * * a", {"Scheduled: [* * * * *] -> a"}},
      {"one byte", "a", {"Skipping invalid line: a"}},
      {"UTF-8 of other scripts",
       "# \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\n* * * * * \xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n",
       {"Scheduled: [* * * * *] -> \xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"}},
  };
  for (const Case& c : cases) {
    // With pieces of 1 byte the first read is too short to show a pattern, so the decision has to
    // wait for more bytes or the end of the file and must then come out the same as for one large
    // read.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{100}, std::size_t{1} << 20}) {
      Load got = load(c.bytes, chunk);
      EXPECT_EQ(got.messages, c.messages) << c.name << ", chunks of " << chunk;
      // A refused file gives this one message, with no line number, and offers no task to the
      // callback.
      if (c.messages.size() == 1 && c.messages[0] == refusal) {
        EXPECT_EQ(got.lines, (std::vector<std::optional<long long>>{std::nullopt})) << c.name;
        EXPECT_TRUE(got.added.empty()) << c.name;
      }
    }
  }
}

// The line limit counts the text: 40,000 characters in UTF-16 are 80,000
// bytes of file but a line of 40,000 bytes.
TEST(TaskFile, TheLineLimitCountsTheConvertedText) {
  // The line is 40010 characters without its LF. In the file it takes 80020 bytes, above the limit
  // of 65535, but after conversion it is 40010 bytes and fits.
  const std::u16string line = u"* * * * * " + std::u16string(40000, u'x') + u"\n";
  Load got = load(utf16(line, true));
  EXPECT_EQ(got.count.registered, 1);
}

// A missing file is told apart from one that is there but cannot be opened:
// only the second is worth trying again.
TEST(TaskFile, OpenErrorNamesTheFile) {
  // Both ways of opening have to report a missing file alike, in text and in kind.
  for (const auto& open : {openTaskFile, openTaskFileOnce}) {
    auto file = open("no-such-orbilet.ini");
    ASSERT_FALSE(file.ok());
    // rfind with position 0 can only match at the start, so this checks the prefix.
    EXPECT_EQ(file.error().text().rfind("open no-such-orbilet.ini: ", 0), 0u) << file.error().text();
    // The reason after the prefix comes without a fixed wording here; the test only asks that
    // there is one.
    EXPECT_GT(file.error().text().size(), std::string("open no-such-orbilet.ini: ").size());
    EXPECT_EQ(file.error().kind(), ErrorKind::absent);
  }
}

TEST(TaskFile, ADirectoryIsNotReadAsTheTaskFile) {
  // The random number keeps test runs at the same time out of each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orbilet-dir-" + std::to_string(std::random_device{}()) + ".ini");
  std::filesystem::create_directories(dir);
  auto file = openTaskFile(dir.string());
  // Removed before the assertions, so a failed one does not leave the directory behind.
  std::filesystem::remove(dir);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().text(), "open " + dir.string() + ": not a regular file");
  // The path exists, so the kind must differ from the absent of a missing file.
  EXPECT_EQ(file.error().kind(), ErrorKind::general);
}

}  // namespace
}  // namespace orbilet
