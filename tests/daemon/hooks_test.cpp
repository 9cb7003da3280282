/*
 * Checks what a hook learns about a run: the due time in local form, the environment variables,
 * the command chosen for its kind, and the file holding the output. Times start as UTC instants
 * and become local through a zone of fixed offset, so the results don't depend on the computer's
 * own zone. The first three tests compare returned values with expected ones, while the last works
 * on real files in the temporary folder. There each turn writes a file, reads it back and removes
 * it, with the path passed along as UTF-8 text.
 */
#include "daemon/hooks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "schedule/zone_source.h"

namespace orbilet {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using Variables = std::vector<std::pair<std::string, std::string>>;

// Midnight UTC of the day plus the time of day; the table below adds milliseconds to the result
// where it needs them.
constexpr Instant at(sys_days day, seconds time) { return Instant(day) + time; }

// The rows cover the edges. An offset of zero is written +00:00, not Z. The 999 ms are cut off, as
// rounding up would give 2027. With -03:30, 01:00 on January 1 goes back to 21:30 on December 31,
// in the previous year.
TEST(IsoLocalTime, GivesTheLocalTimeWithItsOffset) {
  struct Case {
    Instant at;
    seconds offset;
    const char* expected;
  } cases[] = {
      {at(2026y / December / 15d, 9h + 16min), 1h, "2026-12-15T10:16:00+01:00"},
      {at(2026y / December / 15d, 9h + 16min), 0s, "2026-12-15T09:16:00+00:00"},
      {at(2026y / July / 1d, 7h), -4h, "2026-07-01T03:00:00-04:00"},
      {at(2026y / December / 15d, 10h + 16min), 5h + 30min, "2026-12-15T15:46:00+05:30"},
      {at(2026y / December / 31d, 23h + 59min + 59s) + 999ms, 0s, "2026-12-31T23:59:59+00:00"},
      {at(2027y / January / 1d, 1h), -3h - 30min, "2026-12-31T21:30:00-03:30"},
  };
  // The zone made here is a temporary, which lives until the end of the whole expression and so
  // outlasts the call.
  for (const Case& c : cases) EXPECT_EQ(isoLocalTime(c.at, *fixedZone(c.offset)), c.expected) << c.expected;
}

// The lists are compared as a whole, so names, values and order all count. A detail that is
// missing still has its variable, with an empty value: a start has no exit code and gives
// ORBILET_EXIT_CODE as "", while a success gives "0".
TEST(HookEnvironment, TellsTheRunInVariables) {
  const ZonePtr zone = fixedZone(1h);
  // 09:16 UTC in a zone one hour ahead, hence 10:16:00+01:00 in the expected lists.
  const Instant due = at(2026y / December / 15d, 9h + 16min);
  struct Case {
    const char* what;
    HookKind kind;
    HookDetails details;
    Variables expected;
  } cases[] = {
      {"a failure with an exit code",
       HookKind::failure,
       {"backup.cmd", "16 9 * * *", due, 2u, "exit status 2", "", "/tmp/orbilet-output-1.txt"},
       {{"ORBILET_HOOK", "failure"},
        {"ORBILET_COMMAND", "backup.cmd"},
        {"ORBILET_SCHEDULE", "16 9 * * *"},
        {"ORBILET_DUE", "2026-12-15T10:16:00+01:00"},
        {"ORBILET_EXIT_CODE", "2"},
        {"ORBILET_REASON", "exit status 2"},
        {"ORBILET_NODE", ""},
        {"ORBILET_OUTPUT", "/tmp/orbilet-output-1.txt"}}},
      {"quotes and text beyond ASCII as they are, in a fleet",
       HookKind::failure,
       {"echo \"caf\xC3\xA9 \xE2\x86\x92 'x'\" & exit 1", "*/5 * * * *", due, std::nullopt,
        "ended after its time limit of 1m0s: 3 processes ended", "n\xC5\x93ud-1", ""},
       {{"ORBILET_HOOK", "failure"},
        {"ORBILET_COMMAND", "echo \"caf\xC3\xA9 \xE2\x86\x92 'x'\" & exit 1"},
        {"ORBILET_SCHEDULE", "*/5 * * * *"},
        {"ORBILET_DUE", "2026-12-15T10:16:00+01:00"},
        {"ORBILET_EXIT_CODE", ""},
        {"ORBILET_REASON", "ended after its time limit of 1m0s: 3 processes ended"},
        {"ORBILET_NODE", "n\xC5\x93ud-1"},
        {"ORBILET_OUTPUT", ""}}},
      {"a success, exit code 0",
       HookKind::success,
       {"true", "@hourly", due, 0u, "", "", "out.txt"},
       {{"ORBILET_HOOK", "success"},
        {"ORBILET_COMMAND", "true"},
        {"ORBILET_SCHEDULE", "@hourly"},
        {"ORBILET_DUE", "2026-12-15T10:16:00+01:00"},
        {"ORBILET_EXIT_CODE", "0"},
        {"ORBILET_REASON", ""},
        {"ORBILET_NODE", ""},
        {"ORBILET_OUTPUT", "out.txt"}}},
      {"a start",
       HookKind::start,
       {"x", "* * * * *", due, std::nullopt, "", "", ""},
       {{"ORBILET_HOOK", "start"},
        {"ORBILET_COMMAND", "x"},
        {"ORBILET_SCHEDULE", "* * * * *"},
        {"ORBILET_DUE", "2026-12-15T10:16:00+01:00"},
        {"ORBILET_EXIT_CODE", ""},
        {"ORBILET_REASON", ""},
        {"ORBILET_NODE", ""},
        {"ORBILET_OUTPUT", ""}}},
      {"an exit code beyond 16 bits",
       HookKind::failure,
       {"x", "* * * * *", due, 4294967295u, "exit status 0xffffffff", "", ""},
       {{"ORBILET_HOOK", "failure"},
        {"ORBILET_COMMAND", "x"},
        {"ORBILET_SCHEDULE", "* * * * *"},
        {"ORBILET_DUE", "2026-12-15T10:16:00+01:00"},
        {"ORBILET_EXIT_CODE", "4294967295"},
        {"ORBILET_REASON", "exit status 0xffffffff"},
        {"ORBILET_NODE", ""},
        {"ORBILET_OUTPUT", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(hookEnvironment(c.kind, c.details, *zone), c.expected) << c.what;
}

TEST(HookOptions, GivesEachKindsCommand) {
  // The commands are given by position: failure, success, start. Different texts make a swapped
  // pair show up.
  const HookOptions hooks{"on failure", "on success", "on start", 60s};
  EXPECT_EQ(hooks.command(HookKind::failure), "on failure");
  EXPECT_EQ(hooks.command(HookKind::success), "on success");
  EXPECT_EQ(hooks.command(HookKind::start), "on start");
  // These words are also the values of ORBILET_HOOK above, so changing one changes what hook
  // commands see.
  EXPECT_EQ(hookKindText(HookKind::failure), "failure");
  EXPECT_EQ(hookKindText(HookKind::success), "success");
  EXPECT_EQ(hookKindText(HookKind::start), "start");
}

// Files of their own, in the temporary folder, holding the bytes as they
// are; removed once done with.
TEST(OutputFile, HoldsTheBytesUnderANameOfItsOwnUntilRemoved) {
  // The length is given because the text holds a null byte, at which a plain literal would end
  // after 7 bytes.
  const std::string bytes = std::string("caf\xC3\xA9\r\n\0\xFF end", 12);
  // Each file is removed before the next is written, so its name is free again; the set still
  // demands a new name on each of the 50 turns.
  std::set<std::string> paths;
  for (int i = 0; i < 50; ++i) {
    // The first turn writes the bytes, the others an empty file, which must be created too.
    Expected<std::string> path = writeOutputFile(i == 0 ? std::string_view(bytes) : std::string_view());
    ASSERT_TRUE(path.ok()) << path.error().text();
    EXPECT_TRUE(paths.insert(*path).second) << *path;
    // Going through char8_t makes the path read as UTF-8; from plain char, Windows would use its
    // code page.
    const std::filesystem::path file = std::filesystem::path(std::u8string(path->begin(), path->end()));
    // Equal only if the file lies directly in the temporary folder.
    EXPECT_EQ(std::filesystem::temp_directory_path() / file.filename(), file);
    EXPECT_TRUE(file.filename().string().starts_with("orbilet-output-")) << *path;
    // Binary mode matters on Windows, where text mode would turn \r\n into \n and hide a changed
    // byte.
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), i == 0 ? bytes : std::string());
    // Closed before the removal, since Windows can refuse to delete a file that is still open.
    in.close();
    EXPECT_TRUE(removeOutputFile(*path).ok());
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

}  // namespace
}  // namespace orbilet
