// Base64 against RFC 4648's examples and Python's base64 module, and the
// texts that must be refused.

#include "cluster/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace orbilet {
namespace {

TEST(Base64, EncodesAndDecodesBack) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf\x00\x3e\x3f\xfe", 7), "+/+/AD4//g=="},  // both last letters and a zero byte
      {"orbilet/prod/abc/2026-12-16T10:00:00Z", "b3JiaWxldC9wcm9kL2FiYy8yMDI2LTEyLTE2VDEwOjAwOjAwWg=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, RefusesWhatIsNotBase64) {
  for (const char* text : {
           "Zg=",       // not a multiple of four
           "Zm8",       // nor this
           "Zh==",      // bits left over after the last byte
           "Zm9=",      // the same with one padding character
           "Z===",      // three padding characters
           "====",      // nothing but padding
           "Zg==Zg==",  // padding before the end
           "Zm9v!A==",  // out of the alphabet
           "Zm9-",      // the URL alphabet's letter
           "Zm9v\nYg==",
       }) {
    EXPECT_EQ(base64Decode(text), std::nullopt) << text;
  }
  EXPECT_EQ(base64Decode("Zm9v\r\nYg==\n", true), "foob");
}

}  // namespace
}  // namespace orbilet
