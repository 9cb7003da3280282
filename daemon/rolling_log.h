#pragma once
// A log kept in a file that is rolled by size: "orbilet.log" takes the lines;
// when a line would take it past the size, it becomes "orbilet.1.log" (the
// older ones move up a number, the oldest beyond the file count is deleted)
// and the line starts a new "orbilet.log". A line is never split across
// files; a line longer than the size goes whole into a fresh file. When a
// rename fails (a reader holds a file without delete sharing), the lines go
// on into the current file and the roll is tried again at the next line: no
// line is lost to rolling. Portable: the file system comes in through
// LogFiles.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbilet {

// The file operations a rolled log makes, on names in the log's folder.
class LogFiles {
 public:
  virtual ~LogFiles() = default;
  // Opens `name` for appending, creating it if needed, so that others may
  // read, write, rename and delete it meanwhile; gives its size.
  virtual Expected<std::uint64_t> open(const std::string& name) = 0;
  // Appends all of `bytes` to the open file.
  virtual Status append(std::string_view bytes) = 0;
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
  // current one included, at least 1.
  RollingLog(std::unique_ptr<LogFiles> files, std::uint64_t maxSize, int fileCount);

  // Opens "orbilet.log" for appending.
  Status open();

  // Appends one whole line, rolling first when it would take the file past
  // the size. Any thread may call it; lines keep the order of the calls. A
  // line that cannot be written is lost; nothing else happens.
  void write(std::string_view line);

  // "orbilet.log", "orbilet.1.log", ...
  static std::string fileName(int number);

 private:
  // Moves the files up a number and opens a new "orbilet.log"; when a rename
  // fails, "orbilet.log" is opened again as it is.
  void roll();

  std::mutex mu_;
  std::unique_ptr<LogFiles> files_;
  const std::uint64_t maxSize_;
  const int fileCount_;
  std::uint64_t size_ = 0;
  bool open_ = false;
};

}  // namespace orbilet
