#pragma once
// Conversions between UTF-8, the daemon's texts, and UTF-16, the Windows
// interface's. Neither fails: what cannot be converted becomes U+FFFD.

#include <string>
#include <string_view>

namespace orbilet {

// UTF-8 to UTF-16; each byte that does not begin a valid sequence (overlong
// forms, surrogates and values past U+10FFFF included) gives U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);

// Whether `text` is UTF-8 throughout, by the rules above: a byte that
// utf8ToUtf16 would replace makes it not. With `endCut`, a sequence that is
// valid as far as it goes but stops at the end of `text` counts as valid:
// the end is where a capture was cut, not where the writer stopped.
bool isValidUtf8(std::string_view text, bool endCut = false);

// `text` made fit for one line of the log, whoever wrote it: a line feed,
// a carriage return and a tab become \n, \r and \t; every other control
// character (C0 and DEL) and each byte that does not begin a valid UTF-8
// sequence (as utf8ToUtf16 decides) becomes \xHH; the C1 controls and the
// line and paragraph separators (U+0080 to U+009F, U+2028, U+2029) become
// \u0085 and the like. All else, a backslash included, stays as it is: the
// text is made safe to read, not reversible.
std::string escapedText(std::string_view text);

// UTF-16 to UTF-8; an unpaired surrogate gives U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

// The same for the Windows backends, whose wchar_t holds UTF-16 units.
std::wstring utf8ToWide(std::string_view text);
std::string wideToUtf8(std::wstring_view text);

}  // namespace orbilet
