#pragma once
// A log kept in a file that is rolled by size: "orbilet.log" takes the lines;
// when a line would take it past the size, it becomes "orbilet.1.log" (the
// older ones move up a number, the oldest beyond the file count is deleted)
// and the line starts a new "orbilet.log". A line is never split across
// files; a line longer than the size goes whole into a fresh file.
//
// When a roll fails (a reader holds a file without delete sharing, an old
// file is read-only), the log says so once, "Warning: Could not roll
// orbilet.log: <reason>", the lines go on into the current file and the roll
// is tried again at each line that would pass the size. The file still does
// not grow past twice the size: a line that would take it past starts it
// over (it is emptied) after "Warning: orbilet.log started over: <N> bytes
// dropped because it could not be rolled: <reason>". Only a single line
// longer than that, or a file that cannot be emptied either, goes past.
// Once a roll succeeds, the next failure is said again.
//
// A line that cannot be written (a full disk) is cut away again, so the file
// never holds part of a line, and is dropped. The next line that can be
// written follows "Warning: <N> log lines lost: <reason>", the reason of the
// first line lost. Should the cut itself fail, the part left behind is ended
// with a line end before anything more is written, so no line is ever joined
// onto it.
//
// The log's own lines are the event "log_warning" in the log's format, as
// every other line of the log is, or, where `stamp` is given, start with the
// header it gives. Portable: the file system comes in through LogFiles.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace orbilet {

// The file operations a rolled log makes, on names in the log's folder.
class LogFiles {
 public:
  virtual ~LogFiles() = default;
  // Opens `name` for appending, creating it if needed, so that others may
  // read, write, rename and delete it meanwhile; gives its size.
  virtual Expected<std::uint64_t> open(const std::string& name) = 0;
  // Appends all of `bytes` to the end of the open file; on failure part of
  // them may have been written.
  virtual Status append(std::string_view bytes) = 0;
  // Cuts the open file back to its first `size` bytes; later appends go to
  // its new end.
  virtual Status truncate(std::uint64_t size) = 0;
  // Closes the open file, if any.
  virtual void close() = 0;
  // Renames `from` to `to`, replacing `to`.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Deletes `name`; a missing file is no failure.
  virtual Status remove(const std::string& name) = 0;
  virtual bool exists(const std::string& name) = 0;
};

// The log folder's own files (platform backend): names are taken against the
// working directory.
std::unique_ptr<LogFiles> folderLogFiles();

class RollingLog {
 public:
  // `maxSize` bytes per file, at least 1; `fileCount` files in all, the
  // current one included, at least 1. `stamp` gives the header of the log's
  // own warnings (by default they are lines as the daemon's log writes them,
  // in its format).
  RollingLog(std::unique_ptr<LogFiles> files, std::uint64_t maxSize, int fileCount,
             std::function<std::string()> stamp = {});

  // Opens "orbilet.log" for appending.
  Status open() EXCLUDES(mu_);

  // Appends one whole line, after any warning the log owes, rolling first
  // when they would take the file past the size. Any thread may call it;
  // lines keep the order of the calls. A line that cannot be written is
  // dropped and counted for the lost-lines warning.
  void write(std::string_view line) EXCLUDES(mu_);

  // "orbilet.log", "orbilet.1.log", ...
  static std::string fileName(int number);

 private:
  // Moves the files up a number and opens a new "orbilet.log"; when a rename
  // or a deletion fails, "orbilet.log" is opened again as it is and the
  // failure is given.
  Status roll() REQUIRES(mu_);
  // Opens "orbilet.log" when it is not open.
  Status reopen() REQUIRES(mu_);
  void lose(const Error& reason) REQUIRES(mu_);
  // The whole line of one of the log's own warnings, `message` after
  // "Warning: ".
  std::string note(const std::string& message) const;

  Mutex mu_;
  const std::unique_ptr<LogFiles> files_ PT_GUARDED_BY(mu_);
  const std::uint64_t maxSize_;
  const int fileCount_;
  const std::function<std::string()> stamp_;
  std::uint64_t size_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = false;
  // Warnings waiting for the next line that can be written, headers on.
  std::string notes_ GUARDED_BY(mu_);
  // Since the last roll that succeeded, one failed and the log said so.
  bool rollFailing_ GUARDED_BY(mu_) = false;
  // Lines dropped since the last line written, and why the first was.
  std::uint64_t lost_ GUARDED_BY(mu_) = 0;
  std::string lostReason_ GUARDED_BY(mu_);
  // A failed append could not be cut away: the file's end is unknown until
  // it is opened again.
  bool untidy_ GUARDED_BY(mu_) = false;
};

}  // namespace orbilet
