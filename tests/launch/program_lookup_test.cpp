/*
 * Checks how a program name is turned into the path to start, against an environment and files
 * held in memory. Each table row fills a fresh system, runs the lookup on it and compares the
 * found path or the error text with one expected string. The path cleaning has its own table and
 * needs no system, since it works on the text alone.
 */
#include "launch/program_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace orbilet {
namespace {

// An environment and a file system in memory: each file maps to its identity,
// so two paths may name one file.
class FakeSystem : public LookupSystem {
 public:
  std::map<std::string, std::string> variables;
  std::map<std::string, int> files;

  // Ignores case, so the row that sets "pathext" sets PATHEXT. A variable set to "" comes back as
  // an empty value, an absent one as nullopt, and the rows rely on the difference.
  std::optional<std::string> variable(std::string_view name) const override {
    for (const auto& [key, value] : variables) {
      // The sizes are compared first because std::equal takes its length from key alone and would
      // read past a shorter name.
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return tolower(a) == tolower(b); }))
        return value;
    }
    return std::nullopt;
  }
  // Matches the exact spelling, so the entry C:/Windows//system32/./x/.. leads to the file only
  // once it is cleaned.
  bool exists(const std::string& path) const override { return files.contains(path); }
  // Both paths must exist before at() is reached, which would throw for a missing one.
  bool sameFile(const std::string& a, const std::string& b) const override {
    return files.contains(a) && files.contains(b) && files.at(a) == files.at(b);
  }
};

constexpr const char* sys = "C:\\Windows\\system32";
const std::string sysCmd = std::string(sys) + "\\cmd.exe";
const std::string notFound = "launch: \"cmd\": executable file not found in %PATH%";
const std::string refused = "launch: \"cmd\": cannot run executable found relative to current directory";

// With cmd.exe in the working directory, identity decides: as file 2 beside the system's file 1 it
// is refused, as file 1 it is the same file and the system path is returned.
// NoDefaultCurrentDirectoryInExePath, even empty, lifts this refusal, but not the one for a "."
// entry in PATH.
TEST(LookUpProgram, FollowsPathPathExtAndTheWorkingDirectoryRule) {
  struct Case {
    const char* what;
    // An empty PATHEXT gives the default extensions, while ";" is set but lists none, so only the
    // bare file cmd can match.
    std::map<std::string, std::string> variables;
    std::map<std::string, int> files;
    // A name that holds a folder is tried where it points, with extensions added: C:\x\prog is
    // found although PATH lists only the system directory.
    std::string name;
    std::string expected;  // the path, or the error text
  } cases[] = {
      {"system directory", {{"PATH", sys}}, {{sysCmd, 1}}, "cmd", sysCmd},
      {".com before .exe",
       {{"PATH", sys}},
       {{sysCmd, 1}, {std::string(sys) + "\\cmd.com", 2}},
       "cmd",
       std::string(sys) + "\\cmd.com"},
      {"PATHEXT order, upper case",
       {{"PATH", sys}, {"pathext", ".EXE;.COM"}},
       {{sysCmd, 1}, {std::string(sys) + "\\cmd.com", 2}},
       "cmd",
       sysCmd},
      {"PATHEXT item without dot", {{"PATH", sys}, {"PATHEXT", "exe"}}, {{sysCmd, 1}}, "cmd", sysCmd},
      {"PATHEXT lone semicolon", {{"PATH", sys}, {"PATHEXT", ";"}}, {{sysCmd, 1}}, "cmd", notFound},
      {"PATHEXT lone semicolon, bare file",
       {{"PATH", sys}, {"PATHEXT", ";"}},
       {{std::string(sys) + "\\cmd", 1}},
       "cmd",
       std::string(sys) + "\\cmd"},
      {"empty PATHEXT is the default", {{"PATH", sys}, {"PATHEXT", ""}}, {{sysCmd, 1}}, "cmd", sysCmd},
      {"PATH unset", {}, {{sysCmd, 1}}, "cmd", notFound},
      {"empty entries skipped", {{"PATH", ";;C:\\none;" + std::string(sys) + ";"}}, {{sysCmd, 1}}, "cmd", sysCmd},
      {"quoted entry",
       {{"PATH", "\"C:\\Program Files\\x\";" + std::string(sys)}},
       {{sysCmd, 1}, {"C:\\Program Files\\x\\cmd.exe", 2}},
       "cmd",
       "C:\\Program Files\\x\\cmd.exe"},
      {"semicolon between quotes", {{"PATH", "\"C:\\a;b\""}}, {{"C:\\a;b\\cmd.exe", 1}}, "cmd", "C:\\a;b\\cmd.exe"},
      {"entry cleaned", {{"PATH", "C:/Windows//system32/./x/.."}}, {{sysCmd, 1}}, "cmd", sysCmd},
      {"name with extension", {{"PATH", sys}}, {{sysCmd, 1}}, "cmd.exe", sysCmd},
      {"working-directory file refused", {{"PATH", sys}}, {{sysCmd, 1}, {"cmd.exe", 2}}, "cmd", refused},
      {"working-directory cmd.bat refused", {{"PATH", sys}}, {{sysCmd, 1}, {"cmd.bat", 2}}, "cmd", refused},
      {"NoDefaultCurrentDirectoryInExePath, empty",
       {{"PATH", sys}, {"NoDefaultCurrentDirectoryInExePath", ""}},
       {{sysCmd, 1}, {"cmd.exe", 2}},
       "cmd",
       sysCmd},
      {"working directory is the system directory", {{"PATH", sys}}, {{sysCmd, 1}, {"cmd.exe", 1}}, "cmd", sysCmd},
      {"only the working directory", {{"PATH", "C:\\none"}}, {{"cmd.exe", 2}}, "cmd", refused},
      {"dot entry, no working-directory file", {{"PATH", ".;" + std::string(sys)}}, {{sysCmd, 1}}, "cmd", sysCmd},
      {"dot entry, working-directory file",
       {{"PATH", ".;" + std::string(sys)}},
       {{sysCmd, 1}, {"cmd.exe", 2}},
       "cmd",
       refused},
      {"dot entry with NoDefaultCurrentDirectoryInExePath",
       {{"PATH", ".;" + std::string(sys)}, {"NoDefaultCurrentDirectoryInExePath", "1"}},
       {{sysCmd, 1}, {"cmd.exe", 2}},
       "cmd",
       refused},
      {"relative entry alone", {{"PATH", "tools"}}, {{"tools\\cmd.exe", 3}}, "cmd", refused},
      {"drive-relative entry",
       {{"PATH", "C:tools;" + std::string(sys)}},
       {{sysCmd, 1}, {"C:tools\\cmd.exe", 3}},
       "cmd",
       refused},
      {"path name probed, not searched", {{"PATH", sys}}, {{"C:\\x\\prog.exe", 1}}, "C:\\x\\prog", "C:\\x\\prog.exe"},
      {"path name missing",
       {{"PATH", "C:\\x"}},
       {{"C:\\x\\prog.exe", 1}},
       "y\\prog",
       "launch: \"y\\prog\": executable file not found in %PATH%"},
  };
  for (const Case& c : cases) {
    FakeSystem system;
    system.variables = c.variables;
    system.files = c.files;
    Expected<std::string> got = lookUpProgram(c.name, system);
    EXPECT_EQ(got ? *got : got.error().text(), c.expected) << c.what;
  }
}

// A ".." removes the part before it and stays only where a relative path has none left: in
// a\..\..\x the first cancels a and the second remains, giving ..\x. At a root it is dropped, and
// \\srv\share counts as a root.
TEST(LookUpProgram, CleansPathsLexically) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"C:\\a\\..\\b\\.\\c", "C:\\b\\c"},
      {"C:/a//b/", "C:\\a\\b"},
      {"..\\x", "..\\x"},
      {"a\\..\\..\\x", "..\\x"},
      {"C:\\..\\x", "C:\\x"},
      {".\\cmd", "cmd"},
      {"\\\\srv\\share\\..\\x", "\\\\srv\\share\\x"},
      {"C:tools\\.\\cmd", "C:tools\\cmd"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.path), c.expected) << c.path;
  EXPECT_TRUE(isAbsolutePath("C:\\x"));
  EXPECT_TRUE(isAbsolutePath("\\\\srv\\share\\x"));
  // A drive without a root depends on that drive's current directory, and a root without a drive
  // on the current drive.
  EXPECT_FALSE(isAbsolutePath("C:x"));
  EXPECT_FALSE(isAbsolutePath("\\x"));
}

}  // namespace
}  // namespace orbilet
