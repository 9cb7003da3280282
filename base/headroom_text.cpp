#include "base/headroom_text.h"

#include <algorithm>

namespace orbilet {

void HeadroomText::prepend(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  if (size > start_) {
    std::string moved;
    // A byte to spare, for the line end that usually follows.
    moved.reserve(size + this->size() + 1);
    moved.resize(size);
    moved.append(text());
    buffer_ = std::move(moved);
    start_ = size;
  }
  start_ -= size;
  auto at = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
  for (std::string_view part : parts) at = std::copy(part.begin(), part.end(), at);
}

}  // namespace orbilet
