#include "launch/output_text.h"

#include <exception>
#include <utility>

#include "base/utf.h"
#include "launch/capture_buffer.h"

namespace orbilet {

bool isValidUtf8(std::string_view bytes, bool endCut) {
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The length of the sequence, and the range its second byte must fall
    // in: narrower after E0, ED, F0 and F4, which shuts out overlong forms,
    // surrogates and values past U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k == size) return endCut;
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (k == 1 ? next < low || next > high : (next & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

std::size_t pieceEnd(std::string_view bytes, std::size_t from, std::size_t size) {
  if (bytes.size() - from <= size) return bytes.size();
  const std::size_t last = bytes.substr(from, size).rfind('\n');
  if (last != std::string_view::npos) return from + last + 1;
  const std::size_t next = bytes.find('\n', from + size);
  return next == std::string_view::npos ? bytes.size() : next + 1;
}

HeadroomText outputToUtf8(HeadroomText output, unsigned codePage, bool cut, const CodePageDecoder& decode,
                          std::size_t pieceSize) noexcept {
  const std::string_view bytes = output.text();
  if (codePage == utf8CodePage || isValidUtf8(bytes, cut)) return output;
  try {
    // Decoded twice, once to learn the size of the result and once to write
    // it: a buffer grown as it fills would hold the old and the new copy
    // at once.
    std::size_t total = 0;
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t end = pieceEnd(bytes, at, pieceSize);
      const std::optional<std::u16string> wide = decode(bytes.substr(at, end - at));
      if (!wide) return output;
      total += utf16ToUtf8(*wide).size();
      at = end;
    }
    std::string converted;
    converted.reserve(captureHeadroom + total + 1);
    converted.resize(captureHeadroom);
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t end = pieceEnd(bytes, at, pieceSize);
      const std::optional<std::u16string> wide = decode(bytes.substr(at, end - at));
      if (!wide) return output;
      converted += utf16ToUtf8(*wide);
      at = end;
    }
    return HeadroomText(std::move(converted), captureHeadroom);
  } catch (const std::exception&) {
    return output;
  }
}

}  // namespace orbilet
