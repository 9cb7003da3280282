#pragma once
// Base64 in the standard alphabet with padding (RFC 4648, section 4): how
// etcd's JSON gateway carries keys and values, and how PEM files carry
// certificates.

#include <optional>
#include <string>
#include <string_view>

namespace orbilet {

std::string base64Encode(std::string_view bytes);

// The bytes of `text`, or nothing when it is not base64: a character out of
// the alphabet, a length that is not a multiple of four, padding anywhere
// but at the end, or bits left over in the last character. Line breaks
// (PEM's) are skipped when `skipLineBreaks` is set.
std::optional<std::string> base64Decode(std::string_view text, bool skipLineBreaks = false);

}  // namespace orbilet
