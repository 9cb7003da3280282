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
      {"a\xE2\x82"
       "b",
       u"a\uFFFD\uFFFDb"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xC3", u"\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8ToUtf16(c.text), c.expected) << c.text;
  EXPECT_EQ(utf16ToUtf8(u"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
}

// What a task file saved in a legacy code page holds, against UTF-8.
TEST(IsValidUtf8, TellsLegacyBytesFromUtf8) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"* * * * * C:\\run.bat", true},
      {"C:\\Caf\xC3\xA9\\run.bat", true},                    // é in UTF-8
      {"C:\\Caf\xE9\\run.bat", false},                       // é in Windows-1252
      {"\xE9", false},                                       // the same at the very end
      {"echo \x80 euro", false},                             // € in Windows-1252
      {"\x82\xA0\x82\xA2", false},                           // Shift JIS
      {"\xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD", true},  // €, an emoji and U+FFFD itself
      {"\xEF\xBB\xBF", true},                                // a byte-order mark in the text
      {"\xC0\xAF", false},                                   // an overlong '/'
      {"\xE0\x80\xAF", false},                               // the same in three bytes
      {"\xED\xA0\x80", false},                               // a surrogate
      {"\xF4\x90\x80\x80", false},                           // past U+10FFFF
      {"\xF4\x8F\xBF\xBF", true},                            // U+10FFFF
      {"a\xE2\x82", false},                                  // cut short
      {"\xBF", false},                                       // a lone continuation byte
  };
  for (const Case& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
}

// Text from another machine, as it may reach the log: nothing in it starts
// a line of its own or puts raw bytes in the file.
TEST(EscapedText, ControlsAndBadBytesSpelledOut) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"", ""},
      {"web-1", "web-1"},
      {"C:\\jobs\\n", "C:\\jobs\\n"},  // a backslash stays
      {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"node\n2026/12/16 10:00:00 Executing: rm", "node\\n2026/12/16 10:00:00 Executing: rm"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1B[2J\x7F", "\\x1B[2J\\x7F"},
      {"Caf\xE9", "Caf\\xE9"},                                     // Windows-1252
      {"\xC0\xAF", "\\xC0\\xAF"},                                  // an overlong '/'
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},                         // a surrogate
      {"cut \xE2\x82", "cut \\xE2\\x82"},                          // a sequence cut short
      {"\xC2\x85 \xC2\x9B \xC2\xA0", "\\u0085 \\u009B \xC2\xA0"},  // C1 controls, not NBSP
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a\\u2028b\\u2029"},  // line and paragraph separators
  };
  for (const Case& c : cases) EXPECT_EQ(escapedText(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace orbilet
