#pragma once
// SHA-256 (FIPS 180-4): the digest that names a task across the fleet, so it
// must come out the same on every machine and every build.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orbilet {

// Digests bytes given in any number of pieces; the digest of the pieces is
// that of their concatenation. One thread at a time.
class Sha256 {
 public:
  Sha256();
  void add(std::string_view bytes);
  // The 32 bytes of the digest. Ends the object's use: add nothing after it.
  std::array<std::uint8_t, 32> finish();

 private:
  void block(const std::uint8_t* bytes);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> pending_{};
  std::size_t pendingSize_ = 0;
  std::uint64_t totalBytes_ = 0;
};

// The digest of `bytes` as 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace orbilet
