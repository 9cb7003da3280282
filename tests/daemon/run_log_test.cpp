#include "daemon/run_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "daemon/log.h"
#include "launch/capture_buffer.h"

namespace orbilet {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(RunLog, ClockSteps) {
  struct Case {
    nanoseconds step;
    const char* message;
  } cases[] = {
      {3h, "Clock moved forward by 3h00m00s (sleep or clock change)"},
      {-1h, "Clock set back by 1h00m00s: schedules follow the new time"},
      // As measured, to the nearest second.
      {-(48h + 1h + 5s + 501ms), "Clock set back by 49h00m06s: schedules follow the new time"},
      {3h - 2ms, "Clock moved forward by 3h00m00s (sleep or clock change)"},
  };
  for (const Case& c : cases) EXPECT_EQ(clockStepMessage(c.step), c.message) << c.step.count();
}

// The times are local, as the log's headers are: here five hours behind.
TEST(RunLog, WhatAStepPassedOver) {
  const ZonePtr zone = fixedZone(-5h);
  const Instant base = sys_days(2026y / December / 16d) + 1h;  // 20:00 on the 15th, local
  struct Case {
    PassedOver passed;
    std::vector<std::string> messages;
  } cases[] = {
      {{base + 10min, 0, {}, {}}, {"Late run of [10 20 * * *] -> backup.cmd: due 2026/12/15 20:10:00"}},
      {{base + 3h + 40min, 179, base + 41min, base + 3h + 39min},
       {"Late run of [10 20 * * *] -> backup.cmd: due 2026/12/15 23:40:00",
        "Missed 179 runs of [10 20 * * *] -> backup.cmd from 2026/12/15 20:41:00 to 2026/12/15 23:39:00"}},
      {{base + 24h, 1, base, base},
       {"Late run of [10 20 * * *] -> backup.cmd: due 2026/12/16 20:00:00",
        "Missed 1 run of [10 20 * * *] -> backup.cmd from 2026/12/15 20:00:00 to 2026/12/15 20:00:00"}},
  };
  for (const Case& c : cases) EXPECT_EQ(passedOverMessages("10 20 * * *", "backup.cmd", c.passed, *zone), c.messages);
}

// A zone whose clocks go back an hour, from -0400 to -0500, at 06:00 UTC on
// 2026-11-01: the local clock reads 01:00 to 01:59:59 twice.
class FallBackZone final : public TimeZone {
 public:
  static constexpr sys_seconds change = sys_days(2026y / November / 1d) + 6h;
  ZonePeriod periodAt(sys_seconds at) const override {
    if (at < change) return {-4h, sys_seconds::min(), change};
    return {-5h, change, sys_seconds::max()};
  }
  std::string name() const override { return "fall back"; }
};

// Times in the repeated hour name their offset, the others do not: "from
// 01:30 to 01:00" alone would read backwards.
TEST(RunLog, WhatAStepPassedOverInARepeatedHour) {
  const FallBackZone zone;
  const Instant change = FallBackZone::change;
  struct Case {
    PassedOver passed;
    std::vector<std::string> messages;
  } cases[] = {
      // Missed from the first 01:30 up to the second 01:00.
      {{change + 31min, 30, change - 30min, change},
       {"Late run of [* * * * *] -> sync.cmd: due 2026/11/01 01:31:00 -0500",
        "Missed 30 runs of [* * * * *] -> sync.cmd from 2026/11/01 01:30:00 -0400 to 2026/11/01 01:00:00 -0500"}},
      // Just outside the repeated hour on either side: no offset.
      {{change + 1h, 1, change - 61min, change - 61min},
       {"Late run of [* * * * *] -> sync.cmd: due 2026/11/01 02:00:00",
        "Missed 1 run of [* * * * *] -> sync.cmd from 2026/11/01 00:59:00 to 2026/11/01 00:59:00"}},
      // The last second of the first reading and the first of the second.
      {{change, 1, change - 1s, change - 1s},
       {"Late run of [* * * * *] -> sync.cmd: due 2026/11/01 01:00:00 -0500",
        "Missed 1 run of [* * * * *] -> sync.cmd from 2026/11/01 01:59:59 -0400 to 2026/11/01 01:59:59 -0400"}},
      {{change + 59min + 59s, 0, {}, {}}, {"Late run of [* * * * *] -> sync.cmd: due 2026/11/01 01:59:59 -0500"}},
      {{change - 1h, 0, {}, {}}, {"Late run of [* * * * *] -> sync.cmd: due 2026/11/01 01:00:00 -0400"}},
  };
  for (const Case& c : cases) EXPECT_EQ(passedOverMessages("* * * * *", "sync.cmd", c.passed, zone), c.messages);
}

TEST(RunLog, LastLines) {
  struct Case {
    const char* text;
    std::size_t lines, bytes;
    const char* tail;
  } cases[] = {
      {"", 3, 100, ""},
      {"one", 3, 100, "one"},
      {"a\nb\nc\nd\n", 2, 100, "c\nd"},
      {"a\r\nb\r\nc\r\n", 2, 100, "b\r\nc\r"},
      {"a\nb\n", 5, 100, "a\nb"},
      {"\nlast", 1, 100, "last"},
      {"a\nb", 0, 100, ""},
      // Too many bytes: from the first line that starts within them.
      {"first line\nsecond line\nthird", 3, 12, "third"},
      // No line starts within them: between characters.
      {"xx\xC3\xA9\xC3\xA9\xC3\xA9", 1, 5, "\xC3\xA9\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(lastLines(c.text, c.lines, c.bytes), c.tail) << c.text;
}

// A late run that another machine made: its time as a late run's is shown,
// and the node's name spelt out.
TEST(RunLog, SkippedLateRun) {
  const FallBackZone zone;
  EXPECT_EQ(skippedLateRunMessage("sync.cmd", "web-2", FallBackZone::change + 31min, zone),
            "Skipped late run of sync.cmd: run by web-2 at 2026/11/01 01:31:00 -0500");
  EXPECT_EQ(skippedLateRunMessage("backup.cmd", "m\n1", sys_days(2026y / December / 16d) + 1h + 10min, *fixedZone(-5h)),
            "Skipped late run of backup.cmd: run by m\\n1 at 2026/12/15 20:10:00");
}

// A run's output as a capture gives it.
HeadroomText captured(std::string_view output) {
  CaptureBuffer capture;
  std::copy(output.begin(), output.end(), capture.room().data());
  capture.commit(output.size());
  return capture.take();
}

// The line is the header, "Output for <command>: ", the output as it was
// printed and one line end. Around a capture it is built where the output
// lies, even with the longest command a task line can hold: the output is
// not copied to make the line.
TEST(RunLog, OutputLineIsBuiltAroundTheCapture) {
  struct Case {
    std::string command, output;
    bool fromCapture;
  } cases[] = {
      {"echo hi", "hi\r\n", true},
      {"printf x", "x", true},
      {std::string(65535, 'c'), "long\n", true},
      {"echo hi", "hi\n", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    std::uintptr_t written = 0;
    setLogWriter([&](std::string_view line) {
      lines.emplace_back(line);
      written = reinterpret_cast<std::uintptr_t>(line.data());
    });
    HeadroomText output = c.fromCapture ? captured(c.output) : HeadroomText(c.output);
    const auto at = reinterpret_cast<std::uintptr_t>(output.text().data());
    logRunOutput("* * * * *", c.command, std::move(output));
    setLogWriter({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(20), "Output for " + c.command + ": " + c.output + "\n") << c.output;
    if (c.fromCapture) {
      EXPECT_EQ(written + lines[0].size() - c.output.size() - 1, at) << c.output;
    }
  }
}
}  // namespace
}  // namespace orbilet
