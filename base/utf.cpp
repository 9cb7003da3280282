#include "base/utf.h"

#include <cstdint>

namespace orbilet {
namespace {

void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The length of the valid UTF-8 sequence at `text[i]`, with its code point
// in `c`, or 0 when the byte there begins none (a stray continuation byte, an
// overlong form, a surrogate, a value past U+10FFFF, a cut sequence).
std::size_t decodeUtf8(std::string_view text, std::size_t i, std::uint32_t& c) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    c = lead;
    return 1;
  }
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
  if (length == 0 || i + length > text.size()) return 0;
  c = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

// Whether `tail`, at the end of a text, is a valid sequence that the end cut
// short: completed with the smallest continuation bytes its lead allows, it
// decodes to more than it holds.
bool cutShort(std::string_view tail) {
  if (tail.size() >= 4) return false;
  const auto lead = static_cast<unsigned char>(tail[0]);
  std::string whole(tail);
  if (whole.size() == 1) whole += lead == 0xE0 ? '\xA0' : lead == 0xF0 ? '\x90' : '\x80';
  whole.resize(4, '\x80');
  std::uint32_t c = 0;
  return decodeUtf8(whole, 0, c) > tail.size();
}

}  // namespace

bool isValidUtf8(std::string_view text, bool endCut) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain ASCII, by far the most of a task file, is passed over a byte at a time.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t c = 0;
    const std::size_t length = decodeUtf8(text, i, c);
    if (length == 0) return endCut && cutShort(text.substr(i));
    i += length;
  }
  return true;
}

std::string escapedText(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::uint32_t c = 0;
    const std::size_t length = byte < 0x80 ? 1 : decodeUtf8(text, i, c);
    if (length == 0 || byte < 0x20 || byte == 0x7F) {
      if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\r') {
        out += "\\r";
      } else if (byte == '\t') {
        out += "\\t";
      } else {
        out += "\\x";
        out += hex[byte >> 4];
        out += hex[byte & 0xF];
      }
      ++i;
      continue;
    }
    if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t c = 0;
    const std::size_t length = decodeUtf8(text, i, c);
    if (length == 0) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    i += length;
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUtf8(out, c);
  }
  return out;
}

std::wstring utf8ToWide(std::string_view text) {
  std::u16string units = utf8ToUtf16(text);
  return std::wstring(units.begin(), units.end());
}

std::string wideToUtf8(std::wstring_view text) {
  std::u16string units(text.begin(), text.end());
  return utf16ToUtf8(units);
}

}  // namespace orbilet
