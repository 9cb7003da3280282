#pragma once
// Turning what a command printed into the UTF-8 of the log, for the Windows
// backend of process.h, which gives the code page and the system's decoder.
//
// The interpreter writes its output in a code page, not in UTF-8: `echo café`
// reaches the pipe as "caf\x82" in code page 437. The log is UTF-8, so the
// output is decoded from that code page before it is logged. It is decoded
// once the command has ended, the whole of it, in pieces that end at line
// ends: a character of a multi-byte code page (932, 936, 949, 950) is never
// split between two reads of the decoder, and no more than one piece is
// held in UTF-16 at a time.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/headroom_text.h"

namespace orbilet {

// The code page of UTF-8; its output needs no decoding.
inline constexpr unsigned utf8CodePage = 65001;

// The end of the piece of `bytes` that starts at `from`: just after the last
// line feed within `size` bytes from `from`; when there is none there, just
// after the first line feed beyond them; else the end of the bytes. A line
// feed ends a character in every code page a console takes (no byte of a
// multi-byte character is below 0x30, and the stateful ones return to their
// first state at a line end), so a piece always holds whole characters.
std::size_t pieceEnd(std::string_view bytes, std::size_t from, std::size_t size);

// Decodes bytes of whole lines (a piece) from the code page to UTF-16; none
// when the system cannot (a code page it does not know).
using CodePageDecoder = std::function<std::optional<std::u16string>(std::string_view piece)>;

// The size of the pieces handed to the decoder: small enough that a piece in
// UTF-16 is a small part of the output, large enough that the calls cost
// nothing beside the conversion.
inline constexpr std::size_t decodePieceSize = std::size_t{1} << 20;

// `output`, printed in `codePage`, as UTF-8, with captureHeadroom bytes of
// room in front of it and one byte of spare capacity behind, as a capture
// leaves it. It is given back as it is (not copied) when `codePage` is
// 65001, or when it is valid UTF-8 already (with `cut` as the `endCut` of
// isValidUtf8 of base/utf.h): plain ASCII is the same in every such code page, and output
// that is valid UTF-8 and holds anything else was written in UTF-8 (after a
// `chcp 65001`, or by a program that writes UTF-8 whatever the code page),
// as text in a code page of one or two bytes a character almost never is.
// Else each piece (pieceEnd with `pieceSize`) is decoded by `decode` and
// written out as UTF-8 into a buffer sized for the result, so that the
// output and its conversion are held together at most once. A character the
// code page does not hold is what the decoder makes of it. When `decode`
// fails, or the memory for the result runs out, `output` is given back as
// it is. Nothing is thrown.
HeadroomText outputToUtf8(HeadroomText output, unsigned codePage, bool cut, const CodePageDecoder& decode,
                          std::size_t pieceSize = decodePieceSize) noexcept;

}  // namespace orbilet
