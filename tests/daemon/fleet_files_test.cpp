// The password file as Windows tools save it.

#include "daemon/fleet_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace orbilet {
namespace {

// The bytes of a file, a few at a time, so that a mark comes split across
// reads.
class FewBytes final : public ByteSource {
 public:
  explicit FewBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  Expected<std::size_t> read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, std::size_t{3}, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, buffer);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

TEST(PasswordFile, FirstLineOfTheTextWhateverTheToolSavedItWith) {
  struct Case {
    std::string bytes;
    std::string expected;  // the password, or "error: ..."
  } cases[] = {
      {"s3cret", "s3cret"},
      {"s3cret\n", "s3cret"},
      {"s3cret\r\nsecond line\r\n", "s3cret"},
      {"pass word \n", "pass word "},  // blanks are the password's
      {"\xEF\xBB\xBFs3cret\r\n", "s3cret"},
      // Windows PowerShell's `>`: UTF-16 little-endian with its mark.
      {std::string("\xFF\xFEs\0"
                   "3\0c\0r\0\xE9\0t\0\r\0\n\0",
                   18),
       "s3cr\xC3\xA9t"},
      {std::string("\xFE\xFF\0s\0"
                   "3\0c\0r\0e\0t",
                   14),
       "s3cret"},
      {"\xE9t\xE9", "\xE9t\xE9"},  // a legacy code page: its bytes, as they are
      {"", "error: it holds no password (its first line is empty)"},
      {"\n", "error: it holds no password (its first line is empty)"},
      {"\r\ns3cret\r\n", "error: it holds no password (its first line is empty)"},
      {"\xEF\xBB\xBF", "error: it holds no password (its first line is empty)"},
      {std::string("\xFF\xFE\r\0\n\0", 6), "error: it holds no password (its first line is empty)"},
      {std::string("s\0"
                   "3\0c\0r\0e\0t\0\r\0\n\0",
                   16),
       "error: it is UTF-16 without a byte-order mark; save it as UTF-8, or as UTF-16 with its mark"},
      {std::string(70000, 'x'), "error: more than 65536 bytes"},
  };
  for (const Case& c : cases) {
    FewBytes file(c.bytes);
    Expected<std::string> got = passwordOf(file);
    EXPECT_EQ(got ? *got : "error: " + got.error().text(), c.expected) << c.bytes.substr(0, 40);
  }
}

}  // namespace
}  // namespace orbilet
