#include "daemon/rolling_log.h"

#include <algorithm>
#include <utility>

#include "daemon/log.h"

namespace orbilet {

RollingLog::RollingLog(std::unique_ptr<LogFiles> files, std::uint64_t maxSize, int fileCount,
                       std::function<std::string()> stamp)
    : files_(std::move(files)),
      maxSize_(std::max<std::uint64_t>(maxSize, 1)),
      fileCount_(std::max(fileCount, 1)),
      stamp_(std::move(stamp)) {}

std::string RollingLog::note(const std::string& message) const {
  const std::string text = "Warning: " + message;
  if (stamp_) return stamp_() + text + "\n";
  return eventLine(currentLogTime(), LogEvent{LogLevel::warning, "log_warning", {}, text});
}

std::string RollingLog::fileName(int number) {
  return number == 0 ? "orbilet.log" : "orbilet." + std::to_string(number) + ".log";
}

Status RollingLog::open() {
  MutexLock lock(mu_);
  return reopen();
}

Status RollingLog::reopen() {
  if (open_) return Status::success();
  Expected<std::uint64_t> size = files_->open(fileName(0));
  if (!size) return size.error();
  // What a failed append left behind, where it could not be cut away, is
  // ended before anything follows it.
  if (untidy_ && *size != size_ && !notes_.starts_with('\n')) notes_.insert(notes_.begin(), '\n');
  untidy_ = false;
  size_ = *size;
  open_ = true;
  return Status::success();
}

Status RollingLog::roll() {
  files_->close();
  open_ = false;
  Status failed;
  if (fileCount_ == 1) {
    failed = files_->remove(fileName(0));
  } else {
    // The files move up into the first free number; only when none is free
    // is the oldest deleted to make room. A roll that failed half-way left a
    // free number where it stopped, so trying again deletes nothing more.
    int gap = 1;
    while (gap < fileCount_ - 1 && files_->exists(fileName(gap))) ++gap;
    if (gap == fileCount_ - 1) failed = files_->remove(fileName(gap));
    for (int n = gap - 1; n >= 0 && failed.ok(); --n) failed = files_->rename(fileName(n), fileName(n + 1));
  }
  // Should "orbilet.log" not open, the line's own open tries again.
  (void)reopen();
  return failed;
}

void RollingLog::lose(const Error& reason) {
  if (lost_ == 0) lostReason_ = reason.text();
  ++lost_;
}

void RollingLog::write(std::string_view line) {
  MutexLock lock(mu_);
  std::string lostNote;
  if (lost_ > 0) lostNote = note(std::to_string(lost_) + " log lines lost: " + lostReason_);
  auto adding = [&]() REQUIRES(mu_) { return notes_.size() + lostNote.size() + line.size(); };
  if (open_ && size_ > 0 && size_ + adding() > maxSize_) {
    if (Status failed = roll(); !failed.ok()) {
      std::string said = rollFailing_ ? "" : note("Could not roll orbilet.log: " + failed.error().text());
      // Past twice the size the file starts over rather than grow without
      // end, and the note that says so gives the reason too.
      if (open_ && size_ + adding() + said.size() > 2 * maxSize_ && files_->truncate(0).ok()) {
        notes_ += note("orbilet.log started over: " + std::to_string(size_) +
                       " bytes dropped because it could not be rolled: " + failed.error().text());
        size_ = 0;
      } else {
        notes_ += said;
      }
      rollFailing_ = true;
    } else {
      rollFailing_ = false;
    }
  }
  if (Status failed = reopen(); !failed.ok()) {
    lose(failed.error());
    return;
  }
  // The line goes in without a copy, as large output lines do; notes go
  // before it in appends of their own.
  std::string notes = notes_ + lostNote;
  const std::uint64_t before = size_;
  Status failed = notes.empty() ? Status::success() : files_->append(notes);
  if (failed.ok()) failed = files_->append(line);
  if (!failed.ok()) {
    if (!files_->truncate(before).ok()) {
      files_->close();
      open_ = false;
      untidy_ = true;
    }
    lose(failed.error());
    return;
  }
  size_ = before + notes.size() + line.size();
  notes_.clear();
  lost_ = 0;
}

}  // namespace orbilet
