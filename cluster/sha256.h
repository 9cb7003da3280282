#pragma once
// SHA-256, from the system's cryptography (OpenSSL natively, through the
// HTTP backend's library, see openHttpBackend; CNG on Windows): the digest
// that names a task across the fleet, the same on every machine and every
// build.

#include <string>
#include <string_view>

namespace orbilet {

// The digest of `bytes` as 64 lower-case hex digits. Natively a program that
// cannot open the backend's library ends here, with the reason on stderr.
std::string sha256Hex(std::string_view bytes);

}  // namespace orbilet
