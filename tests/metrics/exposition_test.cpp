#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace orbilet {
namespace {

TEST(Exposition, LabelValuesEscapeTheThreeCharactersAndRepairBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"echo ok", "echo ok"},
      {R"(copy C:\a "b")", R"(copy C:\\a \"b\")"},
      {"a\nb", "a\\nb"},
      {"tab\tand\rcr", "tab\tand\rcr"},                          // only the three are escaped
      {"caf\xC3\xA9", "caf\xC3\xA9"},                            // UTF-8 kept
      {"x\xFFy", "x\xEF\xBF\xBDy"},                              // a stray byte becomes U+FFFD
      {"\xC3", "\xEF\xBF\xBD"},                                  // a sequence cut short
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
      {"\\\"\n", "\\\\\\\"\\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(labelValue(c.in), c.out) << c.in;
}

TEST(Exposition, LongCommandsAreCutAtACharacterWithTheirLengthAndDigest) {
  const std::string fits(commandLabelLimit, 'a');
  EXPECT_EQ(commandLabelText(fits), fits);
  const std::string longer = fits + "b";
  const std::string cut = commandLabelText(longer);
  EXPECT_EQ(cut.substr(0, commandLabelLimit), fits);
  EXPECT_TRUE(cut.substr(commandLabelLimit).starts_with(" ... (301 bytes, #")) << cut;
  // Two long commands that begin alike stay apart.
  EXPECT_NE(commandLabelText(fits + "c"), cut);
  // A two-byte character across the limit is not split.
  const std::string across = std::string(commandLabelLimit - 1, 'a') + "\xC3\xA9" + "tail";
  const std::string cutAcross = commandLabelText(across);
  EXPECT_EQ(cutAcross.substr(0, commandLabelLimit), std::string(commandLabelLimit - 1, 'a') + " ");
  EXPECT_EQ(labelValue(cutAcross), cutAcross);  // still UTF-8
}

TEST(Exposition, ValuesReadBackTheSameAndWholeNumbersHaveNoPoint) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {3, "3"},
      {-1, "-1"},
      {4294967295.0, "4294967295"},
      {1797385140, "1797385140"},
      {0.5, "0.5"},
      {9007199254740992.0, "9007199254740992"},
  };
  for (const Case& c : cases) EXPECT_EQ(sampleValue(c.value), c.text) << c.value;
  // Against the C library's reading, for fractions of every size.
  for (double v : {1797385140.0172, 0.014818127, 1e-9, 123456789012345678.0, 0.1 + 0.2}) {
    const std::string text = sampleValue(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    EXPECT_EQ(text.find_first_of("in"), std::string::npos) << text;  // no inf or nan
  }
}

TEST(Exposition, FamiliesHaveHelpAndTypeBeforeTheirSamples) {
  Exposition out;
  out.family("x_total", "Things counted.", MetricType::counter);
  out.sample("x_total", "{a=\"1\"}", 2);
  out.family("y", "A level.", MetricType::gauge);
  out.family("z", "Another.", MetricType::gauge);
  out.sample("z", "", 0.25);
  EXPECT_EQ(out.text(), "# HELP x_total Things counted.\n# TYPE x_total counter\nx_total{a=\"1\"} 2\n"
                        "# HELP y A level.\n# TYPE y gauge\n"
                        "# HELP z Another.\n# TYPE z gauge\nz 0.25\n");
}

}  // namespace
}  // namespace orbilet
