#include "base/utf.h"

#include <gtest/gtest.h>

namespace orbilet {
namespace {

TEST(Utf8ToUtf16, ReplacesEachBadByte) {
  struct Case {
    std::string text;
    std::u16string expected;
  } cases[] = {
      {"abc", u"abc"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xFF", u"\uFFFD"},
      {"a\xE2\x82" "b", u"a\uFFFD\uFFFDb"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xC3", u"\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8ToUtf16(c.text), c.expected) << c.text;
  EXPECT_EQ(utf16ToUtf8(u"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace orbilet
