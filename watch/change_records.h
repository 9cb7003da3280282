#pragma once
// The decoding of the change records the systems write, Windows'
// FILE_NOTIFY_INFORMATION batches and Linux's inotify buffers, with their
// layouts and numbers declared here: portable, so that the walk is tested on
// any system. The notifier's backends hand their raw bytes to it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "watch/dir_notifier.h"

namespace orbilet {

// A Windows change batch: FILE_NOTIFY_INFORMATION records, little-endian,
// each a 12-byte header (next-entry offset, action, name length in bytes)
// and the UTF-16 name. Gives, in order, one notice per record with a known
// action (1 added and 5 new name: `created`, 2 `removed`, 3 `modified`, 4
// old name: `movedAway`); names are joined to `watchedPath` with a
// backslash, save that "." gives the bare name. An empty batch gives the
// overflow error alone. A record whose header or name would reach past the
// end of `batch`, or a next-entry offset leading to or past its end, ends
// the walk with the batch walk error after the notices of the records
// before it.
std::vector<NotifierEvent> decodeChangeBatch(std::span<const std::byte> batch, const std::string& watchedPath);

// What to do once a read of Windows change records has completed.
struct ReadCompletion {
  enum Next { readAgain, stopWatching, nothing } next;
  std::vector<NotifierEvent> events;  // to report first, in order
};

// The Windows error numbers a completed read is judged by.
namespace windowserror {
constexpr std::uint32_t accessDenied = 5, moreData = 234, operationAborted = 995, notifyEnumDir = 1022;
}  // namespace windowserror

// A completed read of the directory `watchedPath`: `failure` is the system's
// error code, or nothing when `batch` holds what the system wrote. A batch is
// decoded and the next read issued. An aborted read (cancelled on purpose)
// is ignored. Access denied means the directory is gone: one `removed`
// notice under `watchedPath`, and the watch ends. Lost changes (notify enum
// dir) and more data than the buffer held give the overflow error; any other
// code the error `systemError` makes of it; after both, the next read.
ReadCompletion completeRead(std::optional<std::uint32_t> failure, std::span<const std::byte> batch,
                            const std::string& watchedPath,
                            const std::function<Error(std::uint32_t code)>& systemError);

// Linux inotify event masks the notifier uses.
namespace inotifymask {
constexpr std::uint32_t modify = 0x2, closeWrite = 0x8, movedFrom = 0x40, movedTo = 0x80, create = 0x100,
                        deleted = 0x200, deleteSelf = 0x400, unmount = 0x2000, queueOverflow = 0x4000, ignored = 0x8000,
                        onlyDir = 0x1000000, isDir = 0x40000000;
}  // namespace inotifymask

// What an inotify buffer gives: the events in order, and the watches that
// ended (their directory is gone), which the caller must forget.
struct InotifyReports {
  std::vector<NotifierEvent> events;
  std::vector<int> endedWatches;
};

// An inotify buffer: records of a 16-byte header in the machine's byte order
// (watch, mask, cookie, name length) and a name padded with NULs. Created
// and moved-in give `created`, deleted `removed`, closed after writing
// `modified`, moved-out `movedAway`; a queue overflow gives the overflow
// error. When a watched directory is deleted or its file system goes away,
// one `removed` notice under the watched path ends the watch; later records
// of that watch are dropped, as are records of watches `watchedPath` does
// not know. Names are joined to the watched path with a slash, save that "."
// gives the bare name. A record reaching past the end of `buffer` ends the
// walk with the inotify walk error.
InotifyReports decodeInotifyBuffer(std::span<const std::byte> buffer,
                                   const std::function<std::optional<std::string>(int watch)>& watchedPath);

// `name` of an entry inside `path`, as reported: the bare name for ".".
std::string joinWatchedName(const std::string& path, std::string_view name, char separator);

// UTF-16 little-endian bytes as UTF-8; an unpaired surrogate gives U+FFFD.
std::string utf16LeToUtf8(std::span<const std::byte> bytes);

}  // namespace orbilet
