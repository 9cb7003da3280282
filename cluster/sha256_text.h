#pragma once
// A digest's bytes as lower-case hex digits.

#include <cstddef>
#include <string>

namespace orbilet {

inline std::string hexText(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

}  // namespace orbilet
