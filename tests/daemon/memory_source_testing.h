#pragma once
// A task file in memory for the tests, the fuzzers and the benchmarks,
// handed out whole or in pieces, with a read error where the test wants one.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/task_file.h"

namespace orbilet::testing_support {

// How a MemorySource hands its bytes out.
struct MemoryReads {
  // The most bytes each read gives, in turn and round again: {1, 7} gives a
  // byte, then seven, then a byte... Empty: as many as asked.
  std::vector<std::size_t> pieces;
  // The piece of `pieces` that the first read takes.
  std::size_t firstPiece = 0;
  // Once this many bytes are read, every read fails with `failure`: the size
  // of the bytes fails at their end.
  std::size_t failAfter = std::string_view::npos;
  std::string failure = "read: the device is not ready";
};

class MemorySource final : public ByteSource {
 public:
  // Reads `bytes`, which stay where they are, unchanged, while it lives.
  explicit MemorySource(std::string_view bytes, MemoryReads reads = {}) : bytes_(bytes), reads_(std::move(reads)) {}
  // A source that reads its own copy of `bytes`.
  static std::unique_ptr<ByteSource> copyOf(std::string bytes, MemoryReads reads = {}) {
    auto held = std::make_unique<std::string>(std::move(bytes));
    auto source = std::make_unique<MemorySource>(*held, std::move(reads));
    source->held_ = std::move(held);
    return source;
  }
  MemorySource(const MemorySource&) = delete;
  MemorySource& operator=(const MemorySource&) = delete;

  Expected<std::size_t> read(char* buffer, std::size_t size) override {
    if (at_ >= reads_.failAfter) return Error(reads_.failure);
    std::size_t n = std::min({size, bytes_.size() - at_, reads_.failAfter - at_});
    if (!reads_.pieces.empty() && n != 0) {
      n = std::min(n, reads_.pieces[(reads_.firstPiece + readsGiven_++) % reads_.pieces.size()]);
    }
    std::copy_n(bytes_.data() + at_, n, buffer);
    at_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  MemoryReads reads_;
  // What copyOf copied, on the heap, so that bytes_ stays on it.
  std::unique_ptr<std::string> held_;
  std::size_t at_ = 0;
  std::size_t readsGiven_ = 0;
};

}  // namespace orbilet::testing_support
