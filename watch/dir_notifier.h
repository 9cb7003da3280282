#pragma once
// The directory notifier: watches directories and reports what changes
// directly inside them, as notices on a notice queue (50 entries) and as
// errors on a hand-over error queue (the notifier waits until each error has
// been taken). Entries of subdirectories are not watched, and a change of
// attributes alone is not reported.
//
// Names: an entry directly inside the watched path "." is reported by its bare
// name, UTF-8, letter case as the system gives it ("orbilet.ini", never
// "./orbilet.ini"); inside any other path it is that path, a separator and the
// name. The watched directory itself is reported under the path it was
// registered with ("." for the working directory).
//
// Example: with "." registered, `ren old.txt orbilet.ini` gives two notices,
// {"old.txt", movedAway} and then {"orbilet.ini", created}; a later save of
// orbilet.ini gives {"orbilet.ini", modified}.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace orbilet {

enum class ChangeKind : unsigned { created = 1, removed = 2, modified = 4, movedAway = 8 };

// One reported change. `kinds` is a set of ChangeKind bits and never empty;
// the notifier itself gives exactly one bit per notice.
struct ChangeNotice {
  std::string name;
  unsigned kinds = 0;

  bool has(ChangeKind kind) const { return (kinds & static_cast<unsigned>(kind)) != 0; }
  bool operator==(const ChangeNotice&) const = default;
};

// What a take gives: a notice, an error, or word that the queues are closed.
struct NotifierEvent {
  enum class Kind { notice, failure, closed } kind = Kind::closed;
  ChangeNotice notice;
  std::optional<Error> error;

  static NotifierEvent ofNotice(ChangeNotice notice) { return {Kind::notice, std::move(notice), std::nullopt}; }
  static NotifierEvent ofError(Error error) { return {Kind::failure, {}, std::move(error)}; }
  bool operator==(const NotifierEvent&) const = default;
};

// The error for changes the system could not keep (its buffer or queue
// overflowed): those changes are lost and will not be reported.
// Its kind is ErrorKind::changesLost.
Error overflowError();

// The errors for a batch whose records point past the bytes the system
// reported, from Windows and from Linux: the rest of the batch is dropped.
Error batchWalkError();
Error inotifyWalkError();

// The notice queue (first in, first out, 50 entries) and the error hand-over
// of a notifier, both closable, with one wait over the two. Thread-safe.
class NotifierQueues {
 public:
  static constexpr std::size_t noticeCapacity = 50;

  // Waits while the notice queue is full. False once the queues are closed
  // (the notice is dropped).
  bool putNotice(ChangeNotice notice) EXCLUDES(mutex_);
  // Hands the error over: returns once a taker has taken it. False if the
  // queues are closed before that (the error is dropped).
  bool putError(Error error) EXCLUDES(mutex_);
  // Puts notices and errors in the given order; false once closed.
  bool putAll(std::vector<NotifierEvent> events) EXCLUDES(mutex_);

  // Waits until a notice or an error is there; notices go first when both
  // are. `closed` as soon as the queues are closed, even with items left.
  NotifierEvent take() EXCLUDES(mutex_);
  // As take(), but nothing if nothing comes before `limit` has passed.
  std::optional<NotifierEvent> takeWithin(std::chrono::milliseconds limit) EXCLUDES(mutex_);

  void close() EXCLUDES(mutex_);
  bool closed() const EXCLUDES(mutex_);

 private:
  std::optional<NotifierEvent> takeLocked() REQUIRES(mutex_);

  mutable Mutex mutex_;
  CondVar changed_;
  std::deque<ChangeNotice> notices_ GUARDED_BY(mutex_);
  std::optional<Error> offered_ GUARDED_BY(mutex_);
  std::uint64_t errorsOffered_ GUARDED_BY(mutex_) = 0;
  std::uint64_t errorsTaken_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
};

class DirectoryNotifier {
 public:
  // A notifier ready for registration, with its own worker thread running;
  // nothing is watched yet. Fails with the text of the system call that
  // failed ("CreateIoCompletionPort: ..." on Windows).
  static Expected<std::unique_ptr<DirectoryNotifier>> create();

  // Stops the worker and releases every watch. The daemon never destroys its
  // notifier; tests do.
  ~DirectoryNotifier();
  DirectoryNotifier(const DirectoryNotifier&) = delete;
  DirectoryNotifier& operator=(const DirectoryNotifier&) = delete;

  // Starts watching the directory `path` (UTF-8). On success the watch is in
  // place: every later change directly inside it is reported. Registering a
  // directory that is already watched changes nothing. Any thread may call
  // it, including while another thread is blocked in take(); since errors
  // are handed over, some thread must be taking while this runs.
  Status registerDirectory(const std::string& path);

  // Waits until a notice or an error can be taken and gives it; when both
  // can, either may come first. Gives `closed` once the queues are closed.
  NotifierEvent take();

  // As take(), but gives nothing if nothing comes within `limit`. The daemon
  // waits with take(); a test waits with this, so that a change the system
  // never reports fails it instead of hanging it.
  std::optional<NotifierEvent> takeWithin(std::chrono::milliseconds limit);

  class Worker;  // the platform's watching machinery

 private:
  DirectoryNotifier() = default;
  NotifierQueues queues_;
  std::unique_ptr<Worker> worker_;  // ends before the queues go
};

}  // namespace orbilet
