#include "daemon/rolling_log.h"

#include <algorithm>
#include <utility>

namespace orbilet {

RollingLog::RollingLog(std::unique_ptr<LogFiles> files, std::uint64_t maxSize, int fileCount)
    : files_(std::move(files)), maxSize_(std::max<std::uint64_t>(maxSize, 1)), fileCount_(std::max(fileCount, 1)) {}

std::string RollingLog::fileName(int number) {
  return number == 0 ? "orbilet.log" : "orbilet." + std::to_string(number) + ".log";
}

Status RollingLog::open() {
  std::lock_guard lock(mu_);
  Expected<std::uint64_t> size = files_->open(fileName(0));
  if (!size) return size.error();
  size_ = *size;
  open_ = true;
  return std::nullopt;
}

void RollingLog::roll() {
  files_->close();
  open_ = false;
  bool moved = true;
  if (fileCount_ == 1) {
    moved = !files_->remove(fileName(0));
  } else {
    // The files move up into the first free number; only when none is free
    // is the oldest deleted to make room. A roll that failed half-way left a
    // free number where it stopped, so trying again deletes nothing more.
    int gap = 1;
    while (gap < fileCount_ - 1 && files_->exists(fileName(gap))) ++gap;
    if (gap == fileCount_ - 1) moved = !files_->remove(fileName(gap));
    for (int n = gap - 1; n >= 0 && moved; --n) moved = !files_->rename(fileName(n), fileName(n + 1));
  }
  Expected<std::uint64_t> size = files_->open(fileName(0));
  if (size) {
    size_ = *size;
    open_ = true;
  }
}

void RollingLog::write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (open_ && size_ > 0 && size_ + line.size() > maxSize_) roll();
  if (!open_) {
    Expected<std::uint64_t> size = files_->open(fileName(0));
    if (!size) return;
    size_ = *size;
    open_ = true;
  }
  if (!files_->append(line)) size_ += line.size();
}

}  // namespace orbilet
