#pragma once
// The white space of task lines and schedule texts, read as UTF-8: tab, LF,
// VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000. A byte that is not part of a valid UTF-8
// sequence is never white space (a lone 0xA0 is an ordinary character).

#include <cstddef>
#include <string_view>
#include <vector>

namespace orbilet {

// The length in bytes of the white-space character that starts at `at`, or 0.
std::size_t whiteSpaceAt(std::string_view text, std::size_t at);

// `text` without white space at either end.
std::string_view trimWhiteSpace(std::string_view text);

// The maximal runs of characters outside the white-space set, in order.
std::vector<std::string_view> splitFields(std::string_view text);

}  // namespace orbilet
