#include "base/headroom_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orbilet {
namespace {

// Parts that fit the room are written there and the text stays where it
// lies; parts that do not fit move it once, behind them. Either way the
// result is the parts in their order, then the text.
TEST(HeadroomText, PrefixGoesIntoTheRoomWhenItFits) {
  struct Case {
    std::size_t room;
    std::initializer_list<std::string_view> parts;
    const char* expected;
    bool inPlace;
  } cases[] = {
      {8, {"Out: "}, "Out: hello", true},
      {8, {"Out", ": ", "[x] "}, "Out: [x] hello", false},
      {9, {"Out", ": ", "[x] "}, "Out: [x] hello", true},
      {0, {"Out: "}, "Out: hello", false},
      {4, {}, "hello", true},
      {0, {""}, "hello", true},
  };
  for (const Case& c : cases) {
    HeadroomText text(std::string(c.room, '.') + "hello", c.room);
    ASSERT_EQ(text.text(), "hello");
    const char* at = text.text().data();
    text.prepend(c.parts);
    EXPECT_EQ(text.text(), c.expected) << c.expected;
    EXPECT_EQ(text.text().data() + text.size() - 5 == at, c.inPlace) << c.expected;
  }
}

TEST(HeadroomText, PrefixesAddUpAndALineEndFollows) {
  HeadroomText text(std::string(20, '\0') + "out", 20);
  text.prepend({"Output for x: "});
  text.prepend({"2025/03/03 "});
  text.push_back('\n');
  EXPECT_EQ(text.text(), "2025/03/03 Output for x: out\n");
  EXPECT_EQ(text.size(), 29u);

  HeadroomText plain(std::string("no room"));
  plain.prepend({"a ", "b "});
  plain.push_back('\n');
  EXPECT_EQ(plain.text(), "a b no room\n");
  EXPECT_TRUE(HeadroomText().empty());
  EXPECT_TRUE(HeadroomText(std::string(3, '.'), 3).empty());
}

}  // namespace
}  // namespace orbilet
