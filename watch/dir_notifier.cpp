/*
 * Passes change notices and errors from the threads that put them to the threads that take them.
 * Notices, the offered error and the closed flag share one mutex and one condition variable, so
 * every change of state wakes all waiters and each rechecks its own condition. Closing is final:
 * nothing here resets the flag, and it frees blocked putters and takers alike.
 */
#include "watch/dir_notifier.h"

#include <utility>

namespace orbilet {

namespace {

constexpr const char* overflowText = "directory change queue or buffer overflowed, changes have been lost";

}  // namespace

Error overflowError() { return Error(overflowText, ErrorKind::changesLost); }

Error batchWalkError() {
  return Error("Windows system assumed buffer larger than it is, events have likely been missed");
}

Error inotifyWalkError() {
  return Error("Linux gave a change record longer than the buffer it was read into, events have likely been missed");
}

bool NotifierQueues::putNotice(ChangeNotice notice) {
  MutexLock hold(mutex_);
  changed_.wait(mutex_, [&]() REQUIRES(mutex_) { return closed_ || notices_.size() < noticeCapacity; });
  if (closed_) return false;
  notices_.push_back(std::move(notice));
  changed_.notifyAll();
  return true;
}

bool NotifierQueues::putError(Error error) {
  MutexLock hold(mutex_);
  // One error on offer at a time, should several threads hand errors over.
  changed_.wait(mutex_, [&]() REQUIRES(mutex_) { return closed_ || !offered_; });
  if (closed_) return false;
  offered_ = std::move(error);
  // The serial marks this error: the first gets 1, and its putter waits until errorsTaken_ reaches
  // 1. An empty offered_ would not do as the sign, since another thread may have filled it again
  // before this one wakes.
  std::uint64_t serial = ++errorsOffered_;
  changed_.notifyAll();
  changed_.wait(mutex_, [&]() REQUIRES(mutex_) { return closed_ || errorsTaken_ >= serial; });
  // Still true if the queues were closed after the error was taken.
  return errorsTaken_ >= serial;
}

bool NotifierQueues::putAll(std::vector<NotifierEvent> events) {
  for (NotifierEvent& event : events) {
    bool put = event.kind == NotifierEvent::Kind::notice ? putNotice(std::move(event.notice))
                                                         : event.error && putError(std::move(*event.error));
    // An event that is no notice and carries no error also gives false; it is skipped, and only
    // closing ends the batch.
    if (!put && closed()) return false;
  }
  return true;
}

std::optional<NotifierEvent> NotifierQueues::takeLocked() {
  if (closed_) return NotifierEvent{};
  if (!notices_.empty()) {
    NotifierEvent event = NotifierEvent::ofNotice(std::move(notices_.front()));
    notices_.pop_front();
    changed_.notifyAll();
    return event;
  }
  if (offered_) {
    NotifierEvent event = NotifierEvent::ofError(std::move(*offered_));
    offered_.reset();
    ++errorsTaken_;
    changed_.notifyAll();
    return event;
  }
  return std::nullopt;
}

NotifierEvent NotifierQueues::take() {
  MutexLock hold(mutex_);
  for (;;) {
    if (auto event = takeLocked()) return std::move(*event);
    changed_.wait(mutex_);
  }
}

std::optional<NotifierEvent> NotifierQueues::takeWithin(std::chrono::milliseconds limit) {
  // Fixed once, so wake-ups meant for other waiters don't stretch the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock hold(mutex_);
  for (;;) {
    if (auto event = takeLocked()) return event;
    // The last look after a timeout picks up an item that came just as the wait ended.
    if (changed_.waitUntil(mutex_, deadline) == std::cv_status::timeout) return takeLocked();
  }
}

void NotifierQueues::close() {
  MutexLock hold(mutex_);
  closed_ = true;
  changed_.notifyAll();
}

bool NotifierQueues::closed() const {
  MutexLock hold(mutex_);
  return closed_;
}

NotifierEvent DirectoryNotifier::take() { return queues_.take(); }

std::optional<NotifierEvent> DirectoryNotifier::takeWithin(std::chrono::milliseconds limit) {
  return queues_.takeWithin(limit);
}

}  // namespace orbilet
