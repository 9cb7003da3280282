/*
 * Checks how arguments become one Windows command line: one table quotes single arguments, the
 * other joins whole lists with spaces, and each row is compared with the exact text.
 */
#include "base/command_line.h"

#include <gtest/gtest.h>

namespace orbilet {
namespace {

TEST(CommandLine, QuotesByTheRunTimeRules) {
  struct Case {
    const char* argument;
    const char* expected;
  } cases[] = {
      {"backup.bat", "backup.bat"},
      {"echo hello world", "\"echo hello world\""},
      {"C:\\jobs\\sync.exe", "C:\\jobs\\sync.exe"},
      {"dir C:\\", "\"dir C:\\\\\""},
      {"say\"hi\"", "say\\\"hi\\\""},
      {"\"C:\\my dir\\run.exe\" -q", "\"\\\"C:\\my dir\\run.exe\\\" -q\""},
      {"echo a\\\"b c", "\"echo a\\\\\\\"b c\""},
      {"", "\"\""},
      {"a\tb", "\"a\tb\""},
      {"a\\\\", "a\\\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteArgument(c.argument), c.expected) << c.argument;
}

// Every argument by the same rules: the interpreter's own form is no
// exception here (interpreter.h builds that line).
TEST(CommandLine, JoinsQuotedArguments) {
  struct Case {
    std::vector<std::string> arguments;
    const char* expected;
  } cases[] = {
      {{"prog", "a b", "c\"d", ""}, "prog \"a b\" c\\\"d \"\""},
      {{"cmd", "/c", "echo \"a & b\""}, "cmd /c \"echo \\\"a & b\\\"\""},
      {{"prog"}, "prog"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(buildCommandLine(c.arguments), c.expected) << c.expected;
}

}  // namespace
}  // namespace orbilet
