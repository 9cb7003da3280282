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
// {"old.txt", MovedAway} and then {"orbilet.ini", Created}; a later save of
// orbilet.ini gives {"orbilet.ini", Modified}.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "schedule/error.h"

namespace orbilet {

enum class ChangeKind : unsigned { Created = 1, Removed = 2, Modified = 4, MovedAway = 8 };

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
  enum Kind { Notice, Failure, Closed } kind = Closed;
  ChangeNotice notice;
  std::optional<Error> error;

  static NotifierEvent ofNotice(ChangeNotice notice) { return {Notice, std::move(notice), std::nullopt}; }
  static NotifierEvent ofError(Error error) { return {Failure, {}, std::move(error)}; }
  bool operator==(const NotifierEvent&) const = default;
};

// The error for changes the system could not keep (its buffer or queue
// overflowed): those changes are lost and will not be reported.
Error overflowError();
bool isOverflowError(const Error& error);

// The error for a batch whose records point past the bytes the system
// reported: the rest of the batch is dropped.
Error batchWalkError();

// The notice queue (first in, first out, 50 entries) and the error hand-over
// of a notifier, both closable, with one wait over the two. Thread-safe.
class NotifierQueues {
 public:
  static constexpr std::size_t kNoticeCapacity = 50;

  // Waits while the notice queue is full. False once the queues are closed
  // (the notice is dropped).
  bool putNotice(ChangeNotice notice);
  // Adds the notice only if there is room at once.
  bool tryPutNotice(ChangeNotice notice);
  // Hands the error over: returns once a taker has taken it. False if the
  // queues are closed before that (the error is dropped).
  bool putError(Error error);
  // Puts notices and errors in the given order; false once closed.
  bool putAll(std::vector<NotifierEvent> events);

  // Waits until a notice or an error is there; notices go first when both
  // are. Closed as soon as the queues are closed, even with items left.
  NotifierEvent take();
  // As take(), but nothing if nothing comes before `limit` has passed.
  std::optional<NotifierEvent> takeWithin(std::chrono::milliseconds limit);

  void close();
  bool closed() const;

 private:
  std::optional<NotifierEvent> takeLocked();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ChangeNotice> notices_;
  std::optional<Error> offered_;
  std::uint64_t errorsOffered_ = 0;
  std::uint64_t errorsTaken_ = 0;
  bool closed_ = false;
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
  // can, either may come first. Gives Closed once the queues are closed.
  NotifierEvent take();

  // As take(), but gives nothing if nothing comes within `limit`.
  std::optional<NotifierEvent> takeWithin(std::chrono::milliseconds limit);

  // Closes both queues: takers get Closed, and the notifier drops what it
  // still has to report. The daemon never calls this.
  void shutdown();

  class Worker;  // the platform's watching machinery

 private:
  DirectoryNotifier() = default;
  NotifierQueues queues_;
  std::unique_ptr<Worker> worker_;  // ends before the queues go
};

// Decoding of raw change batches, with the records' layout declared here so
// that the walk can be tested on any system.

// A Windows change batch: FILE_NOTIFY_INFORMATION records, little-endian,
// each a 12-byte header (next-entry offset, action, name length in bytes)
// and the UTF-16 name. Gives, in order, one notice per record with a known
// action (1 added and 5 new name: Created, 2 Removed, 3 Modified, 4 old name:
// MovedAway); names are joined to `watchedPath` with a backslash, save that
// "." gives the bare name. An empty batch gives the overflow error alone. A
// record whose header or name would reach past the end of `batch`, or a
// next-entry offset leading to or past its end, ends the walk with the batch
// walk error after the notices of the records before it.
std::vector<NotifierEvent> decodeChangeBatch(std::span<const std::byte> batch, const std::string& watchedPath);

// What to do once a read of Windows change records has completed.
struct ReadCompletion {
  enum Next { ReadAgain, StopWatching, Nothing } next;
  std::vector<NotifierEvent> events;  // to report first, in order
};

// A completed read of the directory `watchedPath`: `failure` is the system's
// error code, or nothing when `batch` holds what the system wrote. A batch is
// decoded and the next read issued. An aborted read (995, cancelled on
// purpose) is ignored. Access denied (5) means the directory is gone: one
// Removed notice under `watchedPath`, and the watch ends. Lost changes (1022)
// and more data than the buffer held (234) give the overflow error; any
// other code the error `systemError` makes of it; after both, the next read.
ReadCompletion completeRead(std::optional<std::uint32_t> failure, std::span<const std::byte> batch,
                            const std::string& watchedPath,
                            const std::function<Error(std::uint32_t code)>& systemError);

// Linux inotify event masks the notifier uses.
namespace inotifymask {
constexpr std::uint32_t kModify = 0x2, kCloseWrite = 0x8, kMovedFrom = 0x40, kMovedTo = 0x80, kCreate = 0x100,
                        kDelete = 0x200, kDeleteSelf = 0x400, kUnmount = 0x2000, kQueueOverflow = 0x4000,
                        kIgnored = 0x8000, kOnlyDir = 0x1000000, kIsDir = 0x40000000;
}  // namespace inotifymask

// What an inotify buffer gives: the events in order, and the watches that
// ended (their directory is gone), which the caller must forget.
struct InotifyReports {
  std::vector<NotifierEvent> events;
  std::vector<int> endedWatches;
};

// An inotify buffer: records of a 16-byte header in the machine's byte order
// (watch, mask, cookie, name length) and a name padded with NULs. Created
// and moved-in give Created, deleted Removed, closed after writing Modified,
// moved-out MovedAway; a queue overflow gives the overflow error. When a
// watched directory is deleted or its file system goes away, one Removed
// notice under the watched path ends the watch; later records of that watch
// are dropped, as are records of watches `watchedPath` does not know. Names
// are joined to the watched path with a slash, save that "." gives the bare
// name. A record reaching past the end of `buffer` ends the walk with the
// batch walk error.
InotifyReports decodeInotifyBuffer(std::span<const std::byte> buffer,
                                   const std::function<std::optional<std::string>(int watch)>& watchedPath);

// `name` of an entry inside `path`, as reported: the bare name for ".".
std::string joinWatchedName(const std::string& path, std::string_view name, char separator);

// UTF-16 little-endian bytes as UTF-8; an unpaired surrogate gives U+FFFD.
std::string utf16LeToUtf8(std::span<const std::byte> bytes);

}  // namespace orbilet
