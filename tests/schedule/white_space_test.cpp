/*
 * Checks that splitting and trimming treat Unicode white space in UTF-8 like the ASCII kind,
 * matching whole sequences, so that a stray byte of one stays in the text.
 */
#include "schedule/white_space.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbilet {
namespace {

TEST(WhiteSpace, SplitsAtEverySeparatorOfTheSet) {
  // Literals are broken after some escapes because \x takes in every hex digit that follows: \xA0
  // and b written together would be one escape. Runs of separators, and those at either end, give
  // no empty fields.
  struct Case {
    std::string text;
    std::vector<std::string> fields;
  } cases[] = {
      {"a b", {"a", "b"}},
      {"\t a \t\r\n\v\f b  ", {"a", "b"}},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       {"a", "b", "c"}},  // U+00A0, U+3000
      {"a\xC2\x85"
       "b\xE1\x9A\x80"
       "c",
       {"a", "b", "c"}},  // U+0085, U+1680
      {"a\xE2\x80\x80"
       "b\xE2\x80\x8A"
       "c",
       {"a", "b", "c"}},  // U+2000, U+200A
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c\xE2\x80\xAF"
       "d\xE2\x81\x9F"
       "e",
       {"a", "b", "c", "d", "e"}},
      {"a\xA0"
       "b",
       {"a\xA0"
        "b"}},  // lone 0xA0
      {"a\xE2\x80\x8B"
       "b",
       {"a\xE2\x80\x8B"
        "b"}},                                      // U+200B is not white space
      {"\xEF\xBB\xBF# x", {"\xEF\xBB\xBF#", "x"}},  // nor is the byte-order mark
      {"a\xE2\xC2\xA0"
       "b",
       {"a\xE2", "b"}},  // a bad byte then U+00A0
      {"", {}},
      {" \t ", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (std::string_view f : splitFields(c.text)) got.emplace_back(f);
    EXPECT_EQ(got, c.fields) << c.text;
  }
}

TEST(WhiteSpace, TrimsBothEnds) {
  EXPECT_EQ(trimWhiteSpace("\xE3\x80\x80 a  b \xC2\xA0\r"), "a  b");
  // C2 begins the coding of U+00A0 but is incomplete here, so it is kept.
  EXPECT_EQ(trimWhiteSpace("a\xC2"), "a\xC2");
  EXPECT_EQ(trimWhiteSpace("\xA0 a \xA0"), "\xA0 a \xA0");
  EXPECT_EQ(trimWhiteSpace(" \t"), "");
}

}  // namespace
}  // namespace orbilet
