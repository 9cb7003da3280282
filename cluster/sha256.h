#pragma once
// SHA-256, from the system's cryptography (OpenSSL natively, CNG on
// Windows): the digest that names a task across the fleet, the same on
// every machine and every build.

#include <string>
#include <string_view>

namespace orbilet {

// The digest of `bytes` as 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace orbilet
