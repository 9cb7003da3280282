// orbilet-plan --json: the document read back and compared field by field
// with values worked out by hand, and, over many activations around clock
// changes, the local and UTC times checked against each other and the
// repeated marks against the listed local times themselves.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plan/plan.h"
#include "tests/plan/plan_testing.h"
#include "tests/schedule/zone_testing.h"

namespace orbilet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing_support::PlanRun;
using testing_support::runWith;
using testing_support::zoneNamed;

// The document a run printed; a failed test and null when it is not JSON.
Json parsed(const PlanRun& run) {
  try {
    return Json::parse(run.out);
  } catch (const Json::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << run.out;
    return Json();
  }
}

Json change(const char* utc, const char* direction, const char* from, const char* to) {
  return Json{{"utc", utc}, {"direction", direction}, {"from", from}, {"to", to}};
}

Json activation(const char* local, const char* utc, Json repeated = nullptr) {
  return Json{{"local", local}, {"utc", utc}, {"repeated", repeated}};
}

Json message(Json line, const std::string& text) { return Json{{"line", line}, {"text", text}}; }

// A task file with every kind of line, in New York across the autumn change:
// messages with their lines, each scheduled task with its line, schedule,
// command and activations, bytes that are not UTF-8 as U+FFFD (and their line
// named).
TEST(PlanJson, TaskFileFieldByField) {
  const TimeZone& ny = zoneNamed("America/New_York");
  const std::string file = "# nightly\n"
                           "30 1 * * * echo \xFFhi\n"
                           "bad\n"
                           "61 * * * * refused\n"
                           "0 12 * * * noon\n"
                           "0 0 31 2 * never\n";
  const PlanRun run = runWith({"--json", "--count", "3", "--from", "2025-11-01 11:00:00"}, ny, file);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  const Json doc = parsed(run);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["file"], "orbilet.ini");
  EXPECT_EQ(doc["zone"], ny.name());
  EXPECT_EQ(doc["from"], "2025-11-01T11:00:00-04:00");
  EXPECT_EQ(doc["count"], 3);
  EXPECT_EQ(doc["exitStatus"], 1);
  const std::string replaced = "echo \xEF\xBF\xBDhi";
  EXPECT_EQ(doc["messages"],
            (Json{message(2, "Warning: Line 2 of orbilet.ini is not valid UTF-8; save the file as UTF-8"),
                  message(2, "Scheduled: [30 1 * * *] -> " + replaced), message(3, "Skipping invalid line: bad"),
                  message(4, "Error scheduling [refused]: end of range (61) above maximum (59): 61"),
                  message(5, "Scheduled: [0 12 * * *] -> noon"), message(6, "Scheduled: [0 0 31 2 *] -> never"),
                  message(nullptr, "Successfully loaded 3 tasks.")}));

  const Json& tasks = doc["tasks"];
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0]["line"], 2);
  EXPECT_EQ(tasks[0]["schedule"], "30 1 * * *");
  EXPECT_EQ(tasks[0]["command"], replaced);
  EXPECT_EQ(tasks[0]["activations"], (Json{activation("2025-11-02T01:30:00-04:00", "2025-11-02T05:30:00Z", 1),
                                           activation("2025-11-02T01:30:00-05:00", "2025-11-02T06:30:00Z", 2),
                                           activation("2025-11-03T01:30:00-05:00", "2025-11-03T06:30:00Z")}));
  EXPECT_EQ(tasks[0]["ended"], false);
  EXPECT_EQ(tasks[0]["skipped"], Json::array());
  EXPECT_EQ(tasks[1]["line"], 5);
  EXPECT_EQ(tasks[1]["command"], "noon");
  EXPECT_EQ(tasks[1]["activations"][1], activation("2025-11-02T12:00:00-05:00", "2025-11-02T17:00:00Z"));
  EXPECT_EQ(tasks[2]["line"], 6);
  EXPECT_EQ(tasks[2]["activations"], Json::array());
  EXPECT_EQ(tasks[2]["ended"], true);
  for (const Json& task : tasks) {
    EXPECT_EQ(task["timeLimit"], nullptr);
    EXPECT_EQ(task["overlap"], "allow");
    EXPECT_EQ(task["catchUp"], "none");
    EXPECT_EQ(task["catchUpWithin"], 86400);
  }
}

// Each task's time limit in seconds (null for none), its overlap rule and
// its catch-up with its bound in seconds, from its directives over the
// options; a refused directive is a message and makes the status 1.
TEST(PlanJson, TaskSettings) {
  const std::string file = "#orbilet: time-limit=1h30m overlap=skip catch-up=once\n"
                           "0 2 * * * backup\n"
                           "0 3 * * * report\n"
                           "#orbilet: time-limit=none catch-up-within=6h\n"
                           "# the sweep may take all day\n"
                           "0 4 * * * sweep\n"
                           "#orbilet: overlap=sometimes\n"
                           "0 5 * * * last\n";
  const PlanRun run =
      runWith({"--json", "--count", "0", "--time-limit", "20s", "--catch-up-within", "2h"}, zoneNamed("UTC"), file);
  EXPECT_EQ(run.status, 1);
  const Json doc = parsed(run);
  ASSERT_EQ(doc["tasks"].size(), 4u);
  const Json expected[] = {{5400, "skip", "once", 7200},
                           {20, "allow", "none", 7200},
                           {nullptr, "allow", "none", 21600},
                           {20, "allow", "none", 7200}};
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& task = doc["tasks"][i];
    EXPECT_EQ((Json{task["timeLimit"], task["overlap"], task["catchUp"], task["catchUpWithin"]}), expected[i]) << i;
  }
  EXPECT_EQ(doc["messages"][3],
            message(7, "Warning: Skipping directive on line 7 of orbilet.ini: overlap: allow, skip or replace, not "
                       "'sometimes'; the next task is scheduled with the default settings"));
  EXPECT_EQ(doc["exitStatus"], 1);
}

// A schedule text: no file, line or command; the local times a change skips
// beside the activations; the fraction of --from kept.
TEST(PlanJson, ScheduleTextWithSkippedTimes) {
  const PlanRun run =
      runWith({"--json", "--schedule", "*/20 2 * * *", "--from", "2025-03-08 12:00:00.250", "--count", "1"},
              zoneNamed("America/New_York"));
  EXPECT_EQ(run.status, 0);
  const Json doc = parsed(run);
  EXPECT_EQ(doc["file"], nullptr);
  EXPECT_EQ(doc["from"], "2025-03-08T12:00:00.25-05:00");
  EXPECT_EQ(doc["messages"], Json::array());
  EXPECT_EQ(doc["exitStatus"], 0);
  ASSERT_EQ(doc["tasks"].size(), 1u);
  const Json& task = doc["tasks"][0];
  EXPECT_EQ(task["line"], nullptr);
  EXPECT_EQ(task["schedule"], "*/20 2 * * *");
  EXPECT_EQ(task["command"], nullptr);
  EXPECT_EQ(task["timeLimit"], nullptr);
  EXPECT_EQ(task["overlap"], "allow");
  EXPECT_EQ(task["catchUp"], "none");
  EXPECT_EQ(task["catchUpWithin"], 86400);
  EXPECT_EQ(task["activations"], Json::array({activation("2025-03-10T02:00:00-04:00", "2025-03-10T06:00:00Z")}));
  EXPECT_EQ(task["skipped"], (Json{{{"change", change("2025-03-09T07:00:00Z", "forward", "2025-03-09T02:00:00-05:00",
                                                      "2025-03-09T03:00:00-04:00")},
                                    {"runs", {"2025-03-09T02:00:00", "2025-03-09T02:20:00", "2025-03-09T02:40:00"}}}}));
}

// Activations stop before the first local time past 2200, though in Tokyo
// it is still 2200 in UTC: fewer than asked for, and not ended.
TEST(PlanJson, ActivationsStopAtTheLastYear) {
  const PlanRun run = runWith({"--json", "--schedule", "0 0 1 1 *", "--from", "2199-06-01 00:00:00", "--count", "3"},
                              zoneNamed("Asia/Tokyo"));
  EXPECT_EQ(run.status, 0);
  const Json doc = parsed(run);
  const Json& task = doc["tasks"][0];
  EXPECT_EQ(task["activations"], Json::array({activation("2200-01-01T00:00:00+09:00", "2199-12-31T15:00:00Z")}));
  EXPECT_EQ(task["ended"], false);
}

// --changes: the changes instead of the activations, with what each does.
TEST(PlanJson, ChangesOfTheClocks) {
  const PlanRun lordHowe =
      runWith({"--json", "--schedule", "*/10 * * * *", "--changes", "1", "--from", "2026-01-01 00:00:00"},
              zoneNamed("Australia/Lord_Howe"));
  const Json doc = parsed(lordHowe);
  EXPECT_EQ(doc["changeYears"], 1);
  EXPECT_FALSE(doc.contains("count"));
  ASSERT_EQ(doc["tasks"].size(), 1u);
  EXPECT_FALSE(doc["tasks"][0].contains("activations"));
  EXPECT_EQ(doc["tasks"][0]["changes"],
            (Json{{{"change",
                    change("2026-04-04T15:00:00Z", "back", "2026-04-05T02:00:00+11:00", "2026-04-05T01:30:00+10:30")},
                   {"effect", "doubles"},
                   {"runs", {"2026-04-05T01:30:00", "2026-04-05T01:40:00", "2026-04-05T01:50:00"}}},
                  {{"change", change("2026-10-03T15:30:00Z", "forward", "2026-10-04T02:00:00+10:30",
                                     "2026-10-04T02:30:00+11:00")},
                   {"effect", "skips"},
                   {"runs", {"2026-10-04T02:00:00", "2026-10-04T02:10:00", "2026-10-04T02:20:00"}}}}));

  const PlanRun ny = runWith({"--json", "--changes", "1", "--from", "2026-01-01 00:00:00"},
                             zoneNamed("America/New_York"), "0 12 * * * noon\n");
  const Json nyDoc = parsed(ny);
  const Json& noon = nyDoc["tasks"][0];
  EXPECT_EQ(noon["line"], 1);
  ASSERT_EQ(noon["changes"].size(), 2u);
  EXPECT_EQ(noon["changes"][0]["effect"], "none");
  EXPECT_EQ(noon["changes"][0]["runs"], Json::array());

  const PlanRun tokyo = runWith({"--json", "--schedule", "* * * * *", "--changes", "3"}, zoneNamed("Asia/Tokyo"));
  EXPECT_EQ(parsed(tokyo)["tasks"][0]["changes"], Json::array());
}

// What does not preview: a refused schedule text, a file that cannot be
// opened (the warning goes to standard error too), and a usage error, which
// is text alone.
TEST(PlanJson, RefusalsAndErrors) {
  const PlanRun refused = runWith({"--json", "--schedule", "61 * * * *"}, zoneNamed("UTC"));
  EXPECT_EQ(refused.status, 1);
  const Json refusedDoc = parsed(refused);
  EXPECT_EQ(refusedDoc["tasks"], Json::array());
  EXPECT_EQ(refusedDoc["messages"], Json::array({message(nullptr, "end of range (61) above maximum (59): 61")}));
  EXPECT_EQ(refusedDoc["exitStatus"], 1);

  const PlanRun missing = runWith({"--json", "missing.ini"}, zoneNamed("UTC"));
  EXPECT_EQ(missing.status, 2);
  const std::string warning = "Warning: Could not open missing.ini: open missing.ini: The system cannot find the file.";
  EXPECT_EQ(missing.err, warning + "\n");
  const Json missingDoc = parsed(missing);
  EXPECT_EQ(missingDoc["file"], "missing.ini");
  EXPECT_EQ(missingDoc["tasks"], Json::array());
  EXPECT_EQ(missingDoc["messages"], Json::array({message(nullptr, warning)}));
  EXPECT_EQ(missingDoc["exitStatus"], 2);

  const PlanRun usage = runWith({"--json", "--count", "x"}, zoneNamed("UTC"));
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
}

// "2025-11-02T01:30:00-04:00" or "...-04:56:02" read with sscanf: the local
// date and time as if UTC, and the offset.
struct ReadLocal {
  std::chrono::sys_seconds local;
  std::chrono::seconds offset;
  std::string dateTime;  // the text before the offset
};

ReadLocal readIso(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, oh = 0, om = 0, os = 0, used = 0;
  char sign = 0;
  const int n =
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &sign, &oh, &om, &used);
  EXPECT_EQ(n, 9) << text;
  if (used < int(text.size())) {
    EXPECT_EQ(std::sscanf(text.c_str() + used, ":%2d", &os), 1) << text;
  }
  const auto day = std::chrono::sys_days{std::chrono::year{y} / mo / d};
  const std::chrono::seconds offset((sign == '-' ? -1 : 1) * (oh * 3600 + om * 60 + os));
  return {day + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s), offset, text.substr(0, 19)};
}

// Many activations across changes of every shape, and in a zone whose offset
// has seconds: each "local" less its offset is its "utc", the instants rise,
// and a local time is marked repeated exactly when it is listed twice, the
// earlier instant first.
TEST(PlanJson, LocalAndUtcAgreeAndRepeatsAreTheTimesListedTwice) {
  const ZonePtr meanTime = fixedZone(-(4h + 56min + 2s));
  struct Case {
    const TimeZone& zone;
    const char* from;
  } cases[] = {
      {zoneNamed("America/New_York"), "2025-11-01 00:00:00"},
      {zoneNamed("Europe/Berlin"), "2025-10-25 00:00:00"},
      {zoneNamed("Australia/Lord_Howe"), "2025-04-05 00:00:00"},
      {zoneNamed("Asia/Beirut"), "2025-10-25 00:00:00"},
      {zoneNamed("Pacific/Chatham"), "2025-04-05 00:00:00"},
      {zoneNamed("America/New_York"), "1883-11-17 12:00:00"},  // from local mean time to EST
      {*meanTime, "1800-01-01 00:00:00"},
  };
  for (const Case& c : cases) {
    const PlanRun run = runWith({"--json", "--schedule", "*/15 * * * *", "--count", "400", "--from", c.from}, c.zone);
    const Json doc = parsed(run);
    ASSERT_EQ(doc["tasks"].size(), 1u) << c.from;
    const Json& list = doc["tasks"][0]["activations"];
    ASSERT_EQ(list.size(), 400u) << c.from;
    std::map<std::string, int> listed;
    for (const Json& a : list) ++listed[readIso(a["local"]).dateTime];
    std::map<std::string, int> seen;
    std::chrono::sys_seconds previous = std::chrono::sys_seconds::min();
    for (const Json& a : list) {
      const ReadLocal local = readIso(a["local"]);
      const ReadLocal utc = readIso(std::string(a["utc"]).substr(0, 19) + "+00:00");
      EXPECT_EQ(std::string(a["utc"]).back(), 'Z');
      EXPECT_EQ(local.local - local.offset, utc.local) << a;
      EXPECT_LT(previous, utc.local) << a;
      previous = utc.local;
      const int times = listed[local.dateTime];
      ASSERT_LE(times, 2) << a;
      if (times == 1) {
        EXPECT_EQ(a["repeated"], nullptr) << a;
      } else {
        EXPECT_EQ(a["repeated"], ++seen[local.dateTime]) << a;
      }
    }
  }
}

}  // namespace
}  // namespace orbilet
