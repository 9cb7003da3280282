#pragma once
// A text with free room in front of it, so that what goes before it is
// written into that room and the text itself never moves.
//
// A run's output of up to 64 MiB becomes a log line with a header and
// "Output for <command>: " in front of it and a line end after it. In a plain
// string that means inserting at the start, which moves every byte of the
// output; here the capture leaves room in front when it starts, and the line
// is built around the output where it already lies.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace orbilet {

class HeadroomText {
 public:
  HeadroomText() = default;
  // `text` with no room in front, where no room was left: a prefix then
  // costs one copy of it.
  HeadroomText(std::string text) noexcept : buffer_(std::move(text)) {}
  // The bytes of `buffer` from `start` on; the `start` bytes before them are
  // the room (their values do not matter). `start` must not pass the end.
  HeadroomText(std::string buffer, std::size_t start) noexcept : buffer_(std::move(buffer)), start_(start) {}

  std::string_view text() const noexcept { return std::string_view(buffer_).substr(start_); }
  std::size_t size() const noexcept { return buffer_.size() - start_; }
  bool empty() const noexcept { return size() == 0; }

  // Puts `parts`, in their order, in front of the text. When the room holds
  // them they are written there and the text stays where it is; else the
  // text moves once, into a new buffer behind them, and may throw
  // std::bad_alloc doing so.
  void prepend(std::initializer_list<std::string_view> parts);
  // Appends one byte; with spare capacity behind the text nothing moves.
  void push_back(char c) { buffer_.push_back(c); }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

}  // namespace orbilet
