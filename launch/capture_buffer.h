#pragma once
// The buffer a run's output is captured into, shared by the platform
// backends of process.h.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/headroom_text.h"

namespace orbilet {

// The most output one run keeps. A task printing without end (`yes`) would
// otherwise take all the memory and, with the out-of-memory killer or
// Windows' commit limit, the daemon and every task with it; 64 MiB is far
// more than a person reads in a log line, and bounds what one run costs.
inline constexpr std::size_t maxKeptOutput = std::size_t{64} << 20;

// Room left free in front of a capture for the start of the log line built
// on it: its header, "Output for ", a command of up to 65535 bytes and ": ".
// With it, and a byte to spare behind for the line end, the line is built
// around the output where it lies, and the output is never copied a second
// time.
inline constexpr std::size_t captureHeadroom = 72 << 10;

// The bytes of one capture, read straight into the text that becomes the
// run's output: it grows fourfold up to 4 MiB, then to the limit, so the
// copies made by growing stay under 6 MiB, and the old and the new buffer
// together never hold more than twice 4 MiB or the capture at its end.
// Nothing here throws: once `limit` bytes are held or the memory is
// exhausted, what is held stays and the rest is only counted, so the reader
// keeps draining the pipe and the child never blocks. Output of exactly
// `limit` bytes is whole; the first byte past it makes the capture cut.
class CaptureBuffer {
 public:
  explicit CaptureBuffer(std::size_t limit = maxKeptOutput) : limit_(limit) {}

  // Space for the next read; empty when nothing more can be held, and then
  // the reader reads elsewhere and calls `discard`.
  std::span<char> room() noexcept;
  // `size` bytes were read into the room.
  void commit(std::size_t size) noexcept;
  // `size` bytes were read and not kept: the output is cut when `limit`
  // bytes are held, else it overflowed. Nothing happens when `size` is 0.
  void discard(std::size_t size) noexcept;

  // The bytes held, with captureHeadroom bytes of room in front of them and
  // one byte of spare capacity behind (none when `room` never gave space:
  // then nothing is held). Call once, before `kept` and `finishedRunError`.
  HeadroomText take() noexcept;

  std::uint64_t bytesRead() const { return read_; }
  std::size_t kept() const { return kept_; }
  // Bytes were dropped because the memory ran out.
  bool overflowed() const { return overflowed_; }
  // Bytes were dropped because `limit` bytes were held (output of exactly
  // `limit` bytes is not cut).
  bool cut() const { return cut_; }
  std::size_t limit() const { return limit_; }

 private:
  static constexpr std::size_t scratchSize = 64u << 10;
  // captureHeadroom bytes of room, then the committed_ bytes of output.
  std::string data_;
  // Where each read lands: part of the object, so a run allocates nothing
  // for it.
  char scratch_[scratchSize];
  std::size_t committed_ = 0;
  std::size_t limit_;
  std::size_t kept_ = 0;
  std::uint64_t read_ = 0;
  bool overflowed_ = false;
  bool cut_ = false;
};

}  // namespace orbilet
