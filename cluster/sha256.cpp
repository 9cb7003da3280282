/*
 * Computes SHA-256 in plain C++, a block of 64 bytes at a time. Bytes given to add() go through
 * block(), which mixes each full block into state_, and what does not fill a block waits in
 * pending_ for the next call. finish() sends the padding through add() as well, then reads the
 * digest out of state_. That leaves the state changed, so an object gives one digest, after its
 * last add().
 */
#include "cluster/sha256.h"

#include <algorithm>
#include <cstring>

namespace orbilet {
namespace {

constexpr std::uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// `n` must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::block(const std::uint8_t* bytes) {
  std::uint32_t w[64];
  for (int t = 0; t < 16; ++t) {
    // The first byte is the highest, whatever the machine's own byte order: 61 62 63 80 becomes
    // 0x61626380.
    w[t] = std::uint32_t{bytes[4 * t]} << 24 | std::uint32_t{bytes[4 * t + 1]} << 16 |
           std::uint32_t{bytes[4 * t + 2]} << 8 | std::uint32_t{bytes[4 * t + 3]};
  }
  for (int t = 16; t < 64; ++t) {
    const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    // Each word depends on four earlier ones (w[16] on w[0], w[1], w[9] and w[14]), so they are
    // filled in rising order. The sums wrap at 32 bits, as the algorithm requires.
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (int t = 0; t < 64; ++t) {
    const std::uint32_t sum1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    const std::uint32_t choose = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + sum1 + choose + roundConstants[t] + w[t];
    const std::uint32_t sum0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = sum0 + majority;
    // Shifted from h down to a, so that each variable takes its neighbour's old value; t1 and t2
    // were computed before anything moves.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Added to the old state, not put in its place: this chains each block to those before it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

void Sha256::add(std::string_view bytes) {
  totalBytes_ += bytes.size();
  const auto* next = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t left = bytes.size();
  // Waiting bytes come first. With 60 waiting and 10 given, 4 complete the block and the other 6
  // wait in turn.
  if (pendingSize_ > 0) {
    const std::size_t take = std::min(left, pending_.size() - pendingSize_);
    std::memcpy(pending_.data() + pendingSize_, next, take);
    pendingSize_ += take;
    next += take;
    left -= take;
    // Without this return the copy at the end would write over the bytes still waiting.
    if (pendingSize_ < pending_.size()) return;
    block(pending_.data());
    pendingSize_ = 0;
  }
  for (; left >= 64; next += 64, left -= 64) block(next);
  std::memcpy(pending_.data(), next, left);
  pendingSize_ = left;
}

std::array<std::uint8_t, 32> Sha256::finish() {
  // Taken before the padding goes through add(), which would count it in totalBytes_.
  const std::uint64_t bits = totalBytes_ * 8;
  // A one bit, zeros up to 8 bytes short of a block's end, then the length.
  std::uint8_t tail[72] = {0x80};
  // With 3 bytes waiting: 52 zeros, and 3 + 1 + 52 + 8 = 64. With 56 the length no longer fits in
  // this block: 63 zeros, 128 bytes in all, and the tail is at its longest, 72.
  const std::size_t zeros = (pendingSize_ < 56 ? 56 : 120) - pendingSize_ - 1;
  for (int i = 0; i < 8; ++i) tail[1 + zeros + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  add(std::string_view(reinterpret_cast<const char*>(tail), 1 + zeros + 8));
  std::array<std::uint8_t, 32> digest;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
  }
  return digest;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 hash;
  hash.add(bytes);
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : hash.finish()) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

}  // namespace orbilet
