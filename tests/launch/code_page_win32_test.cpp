// The system's decoder of code pages (under Wine in the cross build).

#include "launch/code_page.h"

#include <gtest/gtest.h>

#include "base/utf.h"

namespace orbilet {
namespace {

// Decoding gives UTF-16, so the result goes back through utf16ToUtf8 to meet a UTF-8 literal: in
// code page 437 byte 0x82 becomes U+00E9, which is C3 A9 in UTF-8.
TEST(CodePageWin32, DecodesWholeCharacters) {
  struct Case {
    unsigned codePage;
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {437, "caf\x82 \xC4", "caf\xC3\xA9 \xE2\x94\x80"},
      {850, "caf\x82 \x99", "caf\xC3\xA9 \xC3\x96"},
      {1252, "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
      {932, "\x93\xFA\x96\x7B\r\n", "\xE6\x97\xA5\xE6\x9C\xAC\r\n"},
      {936, "\xC8\xD5\xB1\xBE\r\n", "\xE6\x97\xA5\xE6\x9C\xAC\r\n"},
      {949, "\xC7\xD1\xB1\xDB", "\xED\x95\x9C\xEA\xB8\x80"},
      {65001, "caf\xC3\xA9", "caf\xC3\xA9"},
      {437, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<std::u16string> wide = decodeCodePage(c.codePage, c.bytes);
    // Empty input must give a present, empty string, not none. ASSERT leaves the test here because
    // the next line dereferences the result.
    ASSERT_TRUE(wide.has_value()) << c.codePage;
    EXPECT_EQ(utf16ToUtf8(*wide), c.utf8) << c.codePage;
  }
}

TEST(CodePageWin32, UnknownCodePageGivesNone) { EXPECT_FALSE(decodeCodePage(12345, "abc").has_value()); }

}  // namespace
}  // namespace orbilet
