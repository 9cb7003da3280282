/*
 * Checks how a child's environment is built from NAME=value entries. withVariables and
 * appendVariables merge a run's own variables into the daemon's entries, the first in narrow
 * strings, the second in UTF-16. childEnvironment then settles duplicates, the system root and the
 * order, and environmentBlock joins entries into one string that splitEnvironmentBlock takes apart
 * again. UTF-16 names match without regard to case, narrow ones only exactly.
 */
#include "launch/environment_block.h"

#include <gtest/gtest.h>

namespace orbilet {
namespace {

TEST(ChildEnvironment, KeepsTheLastOfEachNameAddsSystemRootAndSorts) {
  struct Case {
    const char* what;
    std::vector<std::u16string> entries;
    std::u16string systemRoot;
    // The order counts too. As capitals, S (0x53) sorts before _ (0x5F); as small letters it would
    // come after. U+10000 begins with the unit 0xD800 in UTF-16, so sorting by units would put it
    // before U+E000.
    std::vector<std::u16string> expected;
  } cases[] = {
      {"last of a name kept, letters as capitals",
       {u"b=1", u"A=2", u"_x=4", u"a=3"},
       u"C:\\Windows",
       {u"a=3", u"b=1", u"SYSTEMROOT=C:\\Windows", u"_x=4"}},
      {"SYSTEMROOT present in any case",
       {u"SystemRoot=D:\\W", u"PATH=x"},
       u"C:\\Windows",
       {u"PATH=x", u"SystemRoot=D:\\W"}},
      {"drive entries: name up to the second '=', sort key empty",
       {u"=D:=D:\\", u"=C:=C:\\x", u"X=1", u"=c:=C:\\y"},
       u"",
       {u"=D:=D:\\", u"=c:=C:\\y", u"SYSTEMROOT=", u"X=1"}},
      {"shorter name first", {u"PATHEXT=.x", u"Path=p"}, u"r", {u"Path=p", u"PATHEXT=.x", u"SYSTEMROOT=r"}},
      {"code point order", {u"\U00010000=1", u"\uE000=2"}, u"r", {u"SYSTEMROOT=r", u"\uE000=2", u"\U00010000=1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(childEnvironment(c.entries, c.systemRoot), c.expected) << c.what;

  std::u16string block = environmentBlock({u"A=1", u"B=2"});
  // The length is given because the literal holds NULs: 3 + 1 + 3 + 1 for the two entries, plus
  // the NUL that ends the block.
  EXPECT_EQ(block, std::u16string(u"A=1\0B=2\0\0", 9));
  EXPECT_EQ(splitEnvironmentBlock(block.c_str()), (std::vector<std::u16string>{u"A=1", u"B=2"}));
}

TEST(WithVariables, ReplacesTheDaemonsOfTheSameNameAndAddsTheRest) {
  using Variables = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    Variables variables;
    // A replaced daemon entry loses its place: A=1, a=2, B=3 with A=new ends in A=new.
    std::vector<std::string> expected;
  } cases[] = {
      {"none added", {"PATH=/bin", "HOME=/h"}, {}, {"PATH=/bin", "HOME=/h"}},
      {"added after the daemon's", {"PATH=/bin"}, {{"ORBILET_DUE", "x"}}, {"PATH=/bin", "ORBILET_DUE=x"}},
      {"same name replaced, case kept apart", {"A=1", "a=2", "B=3"}, {{"A", "new"}}, {"a=2", "B=3", "A=new"}},
      {"empty value kept", {"X=1"}, {{"X", ""}}, {"X="}},
      {"a later variable replaces an earlier one in place", {}, {{"A", "1"}, {"B", "2"}, {"A", "3"}}, {"A=3", "B=2"}},
      {"an entry with '=' in its value", {"Q=a=b"}, {{"Q", "c=d"}}, {"Q=c=d"}},
  };
  for (const Case& c : cases) EXPECT_EQ(withVariables(c.entries, c.variables), c.expected) << c.what;
}

TEST(AppendVariables, ReplacesTheDaemonsWithoutRegardToCaseOnceSorted) {
  const std::vector<std::u16string> entries =
      appendVariables({u"Path=C:\\W", u"orbilet_reason=old"},
                      {{"ORBILET_REASON", "exit status 1"}, {"ORBILET_COMMAND", "echo \"h\u00e9\" \u2192 \U0001F600"}});
  // Checked after both steps, so either may drop the old entry.
  EXPECT_EQ(childEnvironment(entries, u"C:\\Windows"),
            (std::vector<std::u16string>{u"ORBILET_COMMAND=echo \"h\u00e9\" \u2192 \U0001F600",
                                         u"ORBILET_REASON=exit status 1", u"Path=C:\\W", u"SYSTEMROOT=C:\\Windows"}));
}

}  // namespace
}  // namespace orbilet
