#include "schedule/white_space.h"

namespace orbilet {

// Every white-space character starts with a byte that never continues a UTF-8
// sequence, so matching the exact byte patterns position by position gives
// the same answer as decoding the text first.
std::size_t whiteSpaceAt(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u;
  };
  unsigned b0 = byte(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2) {
    unsigned b1 = byte(1);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (b0 == 0xE1) return (byte(1) == 0x9A && byte(2) == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xE2) {
    unsigned b1 = byte(1), b2 = byte(2);
    if (b1 == 0x80) {
      // U+2000..U+200A, U+2028, U+2029, U+202F
      return (b2 <= 0x8A && b2 >= 0x80) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
    }
    return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
  }
  if (b0 == 0xE3) return (byte(1) == 0x80 && byte(2) == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

std::string_view trimWhiteSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = whiteSpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  // Trailing white space: the end is just after the last character that is
  // not white space, found by a forward walk.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    std::size_t n = whiteSpaceAt(s, i);
    if (n == 0) {
      ++i;
      end = i;
    } else {
      i += n;
    }
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  bool inField = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = whiteSpaceAt(s, i);
    if (n == 0) {
      if (!inField) start = i, inField = true;
      ++i;
    } else {
      if (inField) fields.push_back(s.substr(start, i - start)), inField = false;
      i += n;
    }
  }
  if (inField) fields.push_back(s.substr(start));
  return fields;
}

}  // namespace orbilet
