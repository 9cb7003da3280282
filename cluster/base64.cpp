/*
 * Converts bytes to base64 and back through 24-bit groups, three bytes to four characters.
 * `alphabet` and `sextet` are inverses and have to change together. Empty input gives an empty
 * string both ways, which for the decoder is distinct from failure.
 */
#include "cluster/base64.h"

#include <cstdint>

namespace orbilet {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six bits of a character of the alphabet; -1 for any other.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from sign-extending into the rest of the group.
    const std::uint32_t group = std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16 |
                                std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8 |
                                static_cast<std::uint8_t>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) text += alphabet[(group >> shift) & 63];
  }
  const std::size_t left = bytes.size() - i;
  // One byte left gives two characters and two signs, two bytes give three and one: "M" (0x4D)
  // becomes "TQ==".
  if (left > 0) {
    std::uint32_t group = std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16;
    if (left == 2) group |= std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8;
    text += alphabet[(group >> 18) & 63];
    text += alphabet[(group >> 12) & 63];
    text += left == 2 ? alphabet[(group >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

std::optional<std::string> base64Decode(std::string_view text, bool skipLineBreaks) {
  // Declared out here because `text` may come to view it for the rest of the function.
  std::string clean;
  if (skipLineBreaks) {
    for (char c : text) {
      if (c != '\r' && c != '\n') clean += c;
    }
    text = clean;
  }
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int padding = 0;
    // Only a trailing '=' of the last group counts as padding; one anywhere else reaches sextet
    // and is refused.
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (int j = 0; j < 4 - padding; ++j) {
      const int value = sextet(text[i + j]);
      if (value < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    // Lines the first byte up at bits 16 to 23 whatever the padding. "TQ==" gives 0x4D0000 and
    // passes the check below, while "TR==" gives 0x4D1000 and is refused.
    group <<= 6 * padding;
    // Bits past the last whole byte must be zero, so that each byte string
    // has one spelling.
    if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) return std::nullopt;
    bytes += static_cast<char>(group >> 16);
    if (padding < 2) bytes += static_cast<char>((group >> 8) & 0xff);
    if (padding < 1) bytes += static_cast<char>(group & 0xff);
  }
  return bytes;
}

}  // namespace orbilet
