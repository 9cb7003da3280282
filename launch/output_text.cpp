/*
 * Converts captured output to UTF-8 through the decoder passed in, holding one decoded piece at a
 * time. Both passes cut the bytes with pieceEnd at the same places, so the size the first adds up
 * fits what the second writes.
 */
#include "launch/output_text.h"

#include <exception>
#include <utility>

#include "base/utf.h"
#include "launch/capture_buffer.h"

namespace orbilet {

// `from` must not lie past the end. With size 4, "ab\ncdef" is cut after "ab\n". A line longer
// than `size` is taken whole, since a cut inside it could split a multi-byte character.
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
      // `output` has only been read so far, so it can still be returned unchanged when decoding
      // fails.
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
