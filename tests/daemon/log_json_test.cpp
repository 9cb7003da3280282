/*
 * Holds the log's JSON form to account at three levels: the escaped string, the RFC 3339 time and
 * the whole line. Escaped strings are compared with hand-written literals and with the JSON
 * library's reading of the same bytes, and the daemon's log calls are compared with objects parsed
 * back from captured standard error. jsonLinesOf joins the two ends: it switches the process-wide
 * format to JSON, runs a body and puts text back. The last test runs in the text format and
 * follows the events through a listener.
 */
#include "daemon/log_json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/headroom_text.h"
#include "daemon/run_log.h"
#include "launch/capture_buffer.h"
#include "schedule/time_zone.h"

namespace orbilet {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;

std::string jsonText(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

// What the JSON library makes of `text`, each byte that is not UTF-8 made a
// U+FFFD by its own decoder: the oracle for the escaper.
std::string libraryReading(const std::string& text) {
  // The replace handler makes dump write U+FFFD where the default one would throw on bytes that
  // are not UTF-8. Parsing the dumped text then undoes the escapes and leaves a plain string to
  // compare.
  return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

// The texts are all valid UTF-8, so each must come back from the parser byte for byte. The case
// with a NUL gives its length, 17, because a string built from the bare literal would end after
// "nul".
TEST(JsonString, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" C:\\jobs\\x.cmd", R"("say \"hi\" C:\\jobs\\x.cmd")"},
      {"a\nb\r\n\tc\b\f", R"("a\nb\r\n\tc\b\f")"},
      {std::string("nul\0one\x01 esc\x1b us\x1f", 17), R"("nul\u0000one\u0001 esc\u001b us\u001f")"},
      {"del\x7f", R"("del\u007f")"},
      // U+0085 (next line) and U+009F are control characters too; U+00A0 is
      // not.
      {"nel\xC2\x85 \xC2\x9F \xC2\xA0", "\"nel\\u0085 \\u009f \xC2\xA0\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 /", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 /\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonText(c.text), c.json) << c.json;
    EXPECT_EQ(json::parse(jsonText(c.text)).get<std::string>(), c.text) << c.json;
  }
}

TEST(JsonString, BytesThatAreNotUtf8BecomeOneReplacementEach) {
  // U+FFFD in UTF-8, repeated below once for each replacement: the cut \xF0\x9F\x98 gives one,
  // while \xE0\x80\xAF gives three because 0x80 cannot follow 0xE0.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"\xFF", "\"" + r + "\""},
      {"a\x80z", "\"a" + r + "z\""},
      // A sequence cut short is one replacement, and the byte that cut it is
      // read again.
      {"\xE2\x82z", "\"" + r + "z\""},
      {"\xE2\x82\xE2\x82\xAC", "\"" + r + "\xE2\x82\xAC\""},
      {"\xF0\x9F\x98", "\"" + r + "\""},
      // Overlong forms, surrogates and code points past U+10FFFF complete no
      // character: each byte is one.
      {"\xC0\xAF", "\"" + r + r + "\""},
      {"\xE0\x80\xAF", "\"" + r + r + r + "\""},
      {"\xED\xA0\x80", "\"" + r + r + r + "\""},
      {"\xF4\x90\x80\x80", "\"" + r + r + r + r + "\""},
      {"\xC2", "\"" + r + "\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonText(c.text), c.json) << c.json;
    EXPECT_EQ(json::parse(jsonText(c.text)).get<std::string>(), libraryReading(c.text)) << c.json;
  }
}

// Random bytes, weighted towards the ones that matter: every result is valid
// JSON that reads back as the library reads the same bytes, on one line.
TEST(JsonString, RandomBytesReadBackAsTheLibraryReadsThem) {
  std::mt19937 random(36);
  const unsigned char interesting[] = {0x00, 0x0A, 0x0D, 0x1F, '"',  '\\', 0x7F, 0x80, 0x9F, 0xA0, 0xBF,
                                       0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 'a'};
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 12, '\0');
    for (char& c : text) {
      // One draw picks the source and a second the byte: about half come from the 22 listed
      // values, the rest from all 256. The list has the edges of the valid ranges, such as 0xC2
      // and 0xF4, the first and last lead bytes UTF-8 allows, with 0xC0 and 0xF5 outside them.
      c = static_cast<char>(random() % 2 ? interesting[random() % sizeof interesting] : random() % 256);
    }
    const std::string got = jsonText(text);
    ASSERT_EQ(got.find('\n'), std::string::npos);
    ASSERT_EQ(json::parse(got).get<std::string>(), libraryReading(text)) << testing::PrintToString(text);
  }
}

TEST(JsonString, ABigOutputInOnePass) {
  // 96 MiB of lines with a tab and a byte that is not UTF-8 in each.
  std::string text;
  const std::string line = "row\t42 \xFF of a big export, r\xC3\xA9sum\xC3\xA9\n";
  while (text.size() < (96u << 20)) text += line;
  const std::string got = jsonText(text);
  // Exact, since text holds whole lines only. A line of 35 bytes becomes 39 in the JSON, and the 2
  // added once are the quotes around it all.
  const std::size_t lines = text.size() / line.size();
  // Each line: the tab and the LF two bytes each, 0xFF three.
  EXPECT_EQ(got.size(), text.size() + 2 + lines * 4);
  EXPECT_EQ(got.find('\n'), std::string::npos);
  const std::string back = json::parse(got).get<std::string>();
  // Parsing makes the tab and the LF one byte each again, so only the replacement's 2 extra bytes
  // remain: 35 becomes 37.
  EXPECT_EQ(back.size(), text.size() + lines * 2);
  EXPECT_EQ(back.substr(0, 20), "row\t42 \xEF\xBF\xBD of a big ");
}

TEST(JsonTime, Rfc3339WithMillisecondsAndOffset) {
  EXPECT_EQ(rfc3339Text(LogTime{2027, 1, 4, 3, 10, 0, 4, 3600}), "2027-01-04T03:10:00.004+01:00");
  EXPECT_EQ(rfc3339Text(LogTime{2026, 12, 31, 23, 59, 59, 999, -5 * 3600}), "2026-12-31T23:59:59.999-05:00");
  EXPECT_EQ(rfc3339Text(LogTime{2026, 6, 1, 0, 0, 0, 0, 0}), "2026-06-01T00:00:00.000+00:00");
  EXPECT_EQ(rfc3339Text(LogTime{2026, 6, 1, 0, 0, 0, 0, 5 * 3600 + 45 * 60}), "2026-06-01T00:00:00.000+05:45");
  // The sign covers hours and minutes together: -12600 seconds is -03:30, where rounding the hours
  // down would give -04:30.
  EXPECT_EQ(rfc3339Text(LogTime{2026, 6, 1, 0, 0, 0, 0, -(3 * 3600 + 30 * 60)}), "2026-06-01T00:00:00.000-03:30");
  // A moment: its local time in the offset given.
  const Instant at = sys_days(2026y / December / 16d) + 1h + 10min + 250ms;
  // 01:10 UTC less five hours falls on the day before, so the date has to move with the hour.
  EXPECT_EQ(rfc3339Text(at, -5h), "2026-12-15T20:10:00.250-05:00");
  EXPECT_EQ(rfc3339Text(at, 0s), "2026-12-16T01:10:00.250+00:00");
  EXPECT_EQ(rfc3339Text(at, 9h + 30min), "2026-12-16T10:40:00.250+09:30");
}

// What the log writes to standard error in the JSON format while `body`
// runs, one parsed object a line.
std::vector<json> jsonLinesOf(const std::function<void()>& body) {
  // Set before the capture starts and put back after it ends, because the setting outlives this
  // call and the listener test below expects text lines.
  setLogFormat(LogFormat::json);
  testing::internal::CaptureStderr();
  body();
  const std::string out = testing::internal::GetCapturedStderr();
  setLogFormat(LogFormat::text);
  std::vector<json> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "a line without its end";
    // EXPECT_NE only records the failure. Without the break, npos + 1 would wrap to 0 and the loop
    // would read the output from its start again, without end.
    if (end == std::string::npos) break;
    lines.push_back(json::parse(out.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// Every kind of line, as the daemon's code logs it, read back: the event, its
// level, its message (the text line without its header) and its fields.
TEST(JsonLog, EveryEventReadsBackWithItsFields) {
  const ZonePtr zone = fixedZone(-5h);
  const Instant base = sys_days(2026y / December / 16d) + 1h;  // 20:00 on the 15th, local
  const std::string cmd = "backup.cmd \"C:\\My Files\"";
  const std::string sched = "10 20 * * *";
  struct Case {
    std::function<void()> log;
    std::vector<json> lines;  // without "time"
  } cases[] = {
      {[&] {
         // The format ends in LF and the expected message does not: that LF ends the text line and
         // is left out of the JSON message.
         logEvent(LogLevel::info, "executing", {{"command", cmd}, {"schedule", sched}}, "Executing: %s\n", cmd);
       },
       {{{"level", "info"},
         {"event", "executing"},
         {"message", "Executing: " + cmd},
         {"command", cmd},
         {"schedule", sched}}}},
      {[&] { logRunOutput(sched, cmd, HeadroomText(std::string("line 1\nline 2\n\x01\xFE"))); },
       {{{"level", "info"},
         {"event", "output"},
         {"message", "Output for " + cmd},
         {"command", cmd},
         {"schedule", sched},
         {"output", "line 1\nline 2\n\x01\xEF\xBF\xBD"}}}},
      {[&] {
         const LogField fields[] = {{"command", cmd},
                                    {"schedule", sched},
                                    {"reason", "exit status 3"},
                                    {"exit_code", 3u}};
         logEventFields(LogLevel::error, "error", fields, "Error running " + cmd + ": exit status 3\n");
       },
       {{{"level", "error"},
         {"event", "error"},
         {"message", "Error running " + cmd + ": exit status 3"},
         {"command", cmd},
         {"schedule", sched},
         {"reason", "exit status 3"},
         {"exit_code", 3}}}},
      {[&] {
         // One instant is written twice, 01:10 UTC being 20:10:00 on the 15th in the message and
         // the same with its offset in "since". Both must use the same zone to agree.
         logEvent(LogLevel::info, "skipped",
                  {{"command", cmd},
                   {"schedule", sched},
                   {"reason", "its last run is still going"},
                   timeField("since", base + 10min, *zone)},
                  "Skipped %s: its run from %s is still going\n", cmd, localTimeText(base + 10min, *zone));
       },
       {{{"level", "info"},
         {"event", "skipped"},
         {"message", "Skipped " + cmd + ": its run from 2026/12/15 20:10:00 is still going"},
         {"command", cmd},
         {"schedule", sched},
         {"reason", "its last run is still going"},
         {"since", "2026-12-15T20:10:00.000-05:00"}}}},
      {[&] { logSkippedLateRun(sched, cmd, "web-2", base + 10min, *zone); },
       {{{"level", "info"},
         {"event", "skipped"},
         {"message", "Skipped late run of " + cmd + ": run by web-2 at 2026/12/15 20:10:00"},
         {"command", cmd},
         {"schedule", sched},
         {"reason", "late run made by another machine"},
         {"node", "web-2"},
         {"ran", "2026-12-15T20:10:00.000-05:00"}}}},
      {[&] { logClockStep(-(1h + 2s)); },
       {{{"level", "warning"},
         {"event", "clock_step"},
         {"message", "Clock set back by 1h00m02s: schedules follow the new time"},
         {"step", "1h00m02s"},
         {"step_seconds", -3602}}}},
      {[&] {
         // The late run comes first, then the count and the first and last missed run. From 20:41
         // to 23:39 is 178 minutes, so a run a minute makes 179 with both ends counted. The count
         // is the caller's: sched itself is due once a day.
         logPassedOver(sched, cmd, {base + 3h + 40min, 179, base + 41min, base + 3h + 39min}, *zone);
       },
       {{{"level", "warning"},
         {"event", "late"},
         {"message", "Late run of [" + sched + "] -> " + cmd + ": due 2026/12/15 23:40:00"},
         {"command", cmd},
         {"schedule", sched},
         {"due", "2026-12-15T23:40:00.000-05:00"},
         {"cause", "clock_step"}},
        {{"level", "warning"},
         {"event", "missed"},
         {"message",
          "Missed 179 runs of [" + sched + "] -> " + cmd + " from 2026/12/15 20:41:00 to 2026/12/15 23:39:00"},
         {"command", cmd},
         {"schedule", sched},
         {"count", 179},
         {"first", "2026-12-15T20:41:00.000-05:00"},
         {"last", "2026-12-15T23:39:00.000-05:00"},
         {"cause", "clock_step"}}}},
      {[&] {
         // Three runs came due, a day apart from base. The newest, base + 48h or 20:00 on the
         // 17th, is logged as the late run, so the missed line counts 3 - 1 = 2 and ends at base +
         // 24h.
         logDowntime(sched, cmd, {3, base, base + 24h, base + 48h}, true, *zone);
       },
       {{{"level", "warning"},
         {"event", "late"},
         {"message", "Late run of [" + sched + "] -> " + cmd + ": due 2026/12/17 20:00:00"},
         {"command", cmd},
         {"schedule", sched},
         {"due", "2026-12-17T20:00:00.000-05:00"},
         {"cause", "downtime"}},
        {{"level", "warning"},
         {"event", "missed"},
         {"message", "Missed 2 runs of [" + sched + "] -> " + cmd +
                         " from 2026/12/15 20:00:00 to 2026/12/16 20:00:00 while orbilet was not running"},
         {"command", cmd},
         {"schedule", sched},
         {"count", 2},
         {"first", "2026-12-15T20:00:00.000-05:00"},
         {"last", "2026-12-16T20:00:00.000-05:00"},
         {"cause", "downtime"}}}},
      {[] { logReload(); },
       {{{"level", "info"}, {"event", "reload"}, {"message", "orbilet.ini changed! Reloading tasks..."}}}},
      {[&] {
         // The first four calls pass the same kinds of arguments, so level and event have to come
         // from the message's own words, and rewording such a text can change how it is logged.
         // The invalid line leaves out schedule and command although they are passed, and the call
         // without a line number gives an object with no "line" key, not a null one.
         logTaskFileMessage("Scheduled: [" + sched + "] -> " + cmd, 4, sched, cmd);
         logTaskFileMessage("Skipping invalid line: * * *", 5, sched, cmd);
         logTaskFileMessage("Error scheduling [x]: no time matches", 6, "0 0 30 2 *", "x");
         logTaskFileMessage("Warning: Line 7 of orbilet.ini is not valid UTF-8; save the file as UTF-8", 7, sched, cmd);
         logTaskFileMessage("Warning: Could not read orbilet.ini: I/O error", std::nullopt, sched, cmd);
       },
       {{{"level", "info"},
         {"event", "scheduled"},
         {"message", "Scheduled: [" + sched + "] -> " + cmd},
         {"file", "orbilet.ini"},
         {"line", 4},
         {"schedule", sched},
         {"command", cmd}},
        {{"level", "warning"},
         {"event", "task_refused"},
         {"message", "Skipping invalid line: * * *"},
         {"file", "orbilet.ini"},
         {"line", 5}},
        {{"level", "error"},
         {"event", "task_refused"},
         {"message", "Error scheduling [x]: no time matches"},
         {"file", "orbilet.ini"},
         {"line", 6},
         {"schedule", "0 0 30 2 *"},
         {"command", "x"}},
        {{"level", "warning"},
         {"event", "task_file_warning"},
         {"message", "Warning: Line 7 of orbilet.ini is not valid UTF-8; save the file as UTF-8"},
         {"file", "orbilet.ini"},
         {"line", 7}},
        {{"level", "warning"},
         {"event", "task_file_error"},
         {"message", "Warning: Could not read orbilet.ini: I/O error"},
         {"file", "orbilet.ini"}}}},
      {[] {
         logEvent(LogLevel::info, "loaded", {{"count", 3}, {"refused", 1}}, "Successfully loaded %d tasks.\n", 3);
       },
       {{{"level", "info"},
         {"event", "loaded"},
         {"message", "Successfully loaded 3 tasks."},
         {"count", 3},
         {"refused", 1}}}},
      {[] {
         logEvent(LogLevel::info, "signed_in", {{"user", "ops"}, {"ok", true}}, "Signed in as %s\n", "ops");
       },
       {{{"level", "info"}, {"event", "signed_in"}, {"message", "Signed in as ops"}, {"user", "ops"}, {"ok", true}}}},
      {[] { logFormatted("Something said %d times", 2); },
       {{{"level", "info"}, {"event", "message"}, {"message", "Something said 2 times"}}}},
  };
  for (const Case& c : cases) {
    std::vector<json> lines = jsonLinesOf(c.log);
    ASSERT_EQ(lines.size(), c.lines.size()) << c.lines[0].dump();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Checked before the lookup, since operator[] on an object without the key would add a null
      // under it.
      ASSERT_TRUE(lines[i].contains("time")) << lines[i].dump();
      const std::string time = lines[i]["time"].get<std::string>();
      // "2027-01-04T03:10:00.004+01:00"
      EXPECT_EQ(time.size(), 29u) << time;
      // The time is the current one, so only its shape can be checked: T after the 10-byte date,
      // the point after the 8-byte clock time, the sign after three digits of milliseconds.
      EXPECT_EQ(time[10], 'T') << time;
      EXPECT_EQ(time[19], '.') << time;
      EXPECT_TRUE(time[23] == '+' || time[23] == '-') << time;
      lines[i].erase("time");
      // Key order plays no part here, because the library's objects sort their keys; the next test
      // checks the order. Numbers compare by value, so a parsed unsigned 3 equals the expected int
      // 3.
      EXPECT_EQ(lines[i], c.lines[i]) << lines[i].dump() << "\n" << c.lines[i].dump();
    }
  }
}

// The order of the keys: time, level, event, message, then the fields.
TEST(JsonLog, TheLineLayout) {
  const LogField fields[] = {{"command", "a b"}, {"count", -2}, {"due", sys_days(2027y / 1 / 4), 3600s}};
  // Compared as bytes, since parsing would lose the key order. The message is written just as it
  // is given, with its LF escaped: the final LF that the calls above lose is dropped before a
  // message gets to jsonLogLine.
  EXPECT_EQ(jsonLogLine(LogTime{2027, 1, 4, 3, 10, 0, 4, 3600}, LogEvent{LogLevel::warning, "x", fields, "say\n"}),
            "{\"time\":\"2027-01-04T03:10:00.004+01:00\",\"level\":\"warning\",\"event\":\"x\",\"message\":\"say\\n\","
            "\"command\":\"a b\",\"count\":-2,\"due\":\"2027-01-04T01:00:00.000+01:00\"}\n");
}

// An output of many lines and megabytes is one object, whatever it holds.
TEST(JsonLog, AnOutputIsOneObject) {
  CaptureBuffer capture;
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i) text += "line " + std::to_string(i) + "\r\n";
  std::size_t at = 0;
  while (at < text.size()) {
    // room gives the space to write into and commit says how much of it was used, so n is capped
    // by both the space and the text left. The loop ends only if each room holds at least one
    // byte.
    const std::span<char> room = capture.room();
    const std::size_t n = std::min(room.size(), text.size() - at);
    std::copy_n(text.data() + at, n, room.data());
    capture.commit(n);
    at += n;
  }
  std::vector<json> lines = jsonLinesOf([&] { logRunOutput("* * * * *", "export.cmd", capture.take()); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["output"], text);
  EXPECT_EQ(lines[0]["message"], "Output for export.cmd");
}

// Listeners are told of each event as the text format writes it, in order.
TEST(LogListener, ToldOfEveryEventInOrder) {
  struct Seen {
    LogLevel level;
    std::string name, message, fields;
  };
  // The listener stays registered after the test, so it reaches the vector through this static
  // pointer, which is null while no run collects. The flag beside it keeps a repeated run in one
  // process from adding the listener twice and seeing each event double.
  static std::vector<Seen>* seen = nullptr;
  static bool added = false;
  if (!added) {
    addLogListener([](const LogEvent& event) {
      if (!seen) return;
      std::string fields;
      for (const LogField& f : event.fields) {
        fields += std::string(f.name()) + "=" +
                  (f.kind() == LogField::Kind::number ? std::to_string(f.number()) : std::string(f.text())) + ";";
      }
      seen->push_back({event.level, std::string(event.name), std::string(event.message), fields});
    });
    added = true;
  }
  std::vector<Seen> got;
  seen = &got;
  testing::internal::CaptureStderr();
  logEvent(LogLevel::error, "error", {{"command", "x"}, {"exit_code", 2}}, "Error running %s: exit status 2\n", "x");
  logRunOutput("* * * * *", "x", HeadroomText(std::string("hi\n")));
  logReload();
  const std::string text = testing::internal::GetCapturedStderr();
  // Cleared before the ASSERT below, which can leave the test early: got is destroyed on return,
  // and the listener would go on pointing at it.
  seen = nullptr;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].level, LogLevel::error);
  EXPECT_EQ(got[0].name, "error");
  EXPECT_EQ(got[0].message, "Error running x: exit status 2");
  EXPECT_EQ(got[0].fields, "command=x;exit_code=2;");
  EXPECT_EQ(got[1].name, "output");
  EXPECT_EQ(got[1].message, "Output for x");
  // The output field keeps its own LF, while the message has neither the output nor an LF. The
  // text line below joins the two after a colon.
  EXPECT_EQ(got[1].fields, "command=x;schedule=* * * * *;output=hi\n;");
  EXPECT_EQ(got[2].name, "reload");
  EXPECT_EQ(got[2].message, "orbilet.ini changed! Reloading tasks...");
  // The text lines are as ever.
  const std::string lines[] = {"Error running x: exit status 2\n", "Output for x: hi\n\n",
                               "orbilet.ini changed! Reloading tasks...\n"};
  // Steps over the 20-byte header of each line, which holds the current time, and must end exactly
  // at the end of the text, so that an extra line fails too.
  std::size_t at = 0;
  for (const std::string& line : lines) {
    ASSERT_GE(text.size(), at + 20 + line.size());
    EXPECT_EQ(text.substr(at + 20, line.size()), line);
    at += 20 + line.size();
  }
  EXPECT_EQ(at, text.size());
}

}  // namespace
}  // namespace orbilet
