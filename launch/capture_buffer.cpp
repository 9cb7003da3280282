#include "launch/capture_buffer.h"

#include <algorithm>
#include <exception>

#include "launch/process.h"

namespace orbilet {

namespace {

// The line end of the log line built on the output.
constexpr std::size_t lineEndRoom = 1;

}  // namespace

std::span<char> CaptureBuffer::room() noexcept {
  // At the limit the reader still reads, elsewhere: only a byte that comes
  // after it makes the output cut.
  if (overflowed_ || committed_ >= limit_) return {};
  const std::size_t chunk = std::min(scratchSize, limit_ - committed_);
  try {
    if (captureHeadroom + committed_ + chunk + lineEndRoom > data_.capacity()) {
      // The next of 64 KiB, 256 KiB, 1 MiB, 4 MiB (each four times the last,
      // so that the string never rounds a request up to twice its size), then
      // the limit at once: pages are in use only once written, so a large
      // reservation costs nothing until the output fills it, and it saves
      // the copies of growing. Just enough when the memory will not have it.
      std::size_t step = 64u << 10;
      while (step < committed_ + chunk && step < (4u << 20)) step *= 4;
      if (step < committed_ + chunk) step = limit_;
      const std::size_t grown = std::min(step, std::max(limit_, committed_ + chunk));
      try {
        data_.reserve(captureHeadroom + grown + lineEndRoom);
      } catch (const std::exception&) {
        data_.reserve(captureHeadroom + committed_ + chunk + lineEndRoom);
      }
      // Within the reservation: the room in front is made once, at the start.
      if (data_.empty()) data_.resize(captureHeadroom);
      if (data_.capacity() >= (4u << 20)) preferLargePages(data_.data(), data_.capacity());
    }
  } catch (const std::exception&) {
    overflowed_ = true;
    return {};
  }
  // Reads go to a small buffer that stays in the cache and are appended
  // from there: the text is written once, with no clearing before each read.
  return {scratch_, chunk};
}

void CaptureBuffer::commit(std::size_t size) noexcept {
  // Within the capacity reserved by room(): nothing is allocated.
  data_.append(scratch_, size);
  committed_ += size;
  read_ += size;
}

void CaptureBuffer::discard(std::size_t size) noexcept {
  if (size == 0) return;
  read_ += size;
  if (overflowed_) return;
  if (committed_ >= limit_) {
    cut_ = true;
  } else {
    overflowed_ = true;
  }
}

HeadroomText CaptureBuffer::take() noexcept {
  kept_ = committed_;
  committed_ = 0;
  const std::size_t start = std::min(captureHeadroom, data_.size());
  return HeadroomText(std::move(data_), start);
}

}  // namespace orbilet
