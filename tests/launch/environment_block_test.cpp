#include "launch/environment_block.h"

#include <gtest/gtest.h>

namespace orbilet {
namespace {

TEST(ChildEnvironment, KeepsTheLastOfEachNameAddsSystemRootAndSorts) {
  struct Case {
    const char* what;
    std::vector<std::u16string> entries;
    std::u16string systemRoot;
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
  EXPECT_EQ(block, std::u16string(u"A=1\0B=2\0\0", 9));
  EXPECT_EQ(splitEnvironmentBlock(block.c_str()), (std::vector<std::u16string>{u"A=1", u"B=2"}));
}

}  // namespace
}  // namespace orbilet
