/*
 * Checks that the interpreter's command line is a fixed start followed by the command between one
 * added pair of quotes, with the command's own quotes and backslashes left unescaped, even when it
 * is empty.
 */
#include "launch/interpreter.h"

#include <gtest/gtest.h>

namespace orbilet {
namespace {

TEST(InterpreterCommandLine, HoldsTheCommandVerbatim) {
  struct Case {
    const char* command;
    const char* expected;
  } cases[] = {
      {"backup.bat", "cmd /d /c \"backup.bat\""},
      {"echo \"a & b\"", "cmd /d /c \"echo \"a & b\"\""},
      {"\"C:\\my dir\\hello.bat\" -q", "cmd /d /c \"\"C:\\my dir\\hello.bat\" -q\""},
      {"dir C:\\", "cmd /d /c \"dir C:\\\""},
      {"", "cmd /d /c \"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(interpreterCommandLine(c.command), c.expected) << c.expected;
}

}  // namespace
}  // namespace orbilet
