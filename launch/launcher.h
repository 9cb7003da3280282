#pragma once
// The plain logic of the process launcher, with every input passed in: the
// lookup of a program through PATH and PATHEXT, the Windows command line, the
// child's environment block, the texts of the run errors and the capture
// buffer. The platform backends of `runCaptured` (process.h) build on it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/utf.h"
#include "launch/process.h"

namespace orbilet {

// What the lookup asks of the environment and the file system.
class LookupSystem {
 public:
  virtual ~LookupSystem() = default;
  // The value of a variable, its name matched without regard to case;
  // nothing when the variable is not defined (an empty value is defined).
  virtual std::optional<std::string> variable(std::string_view name) const = 0;
  // Whether `path` names an existing object that is not a directory, links
  // followed. A relative path is taken against the working directory.
  virtual bool exists(const std::string& path) const = 0;
  // Whether both paths can be examined and name the same file (volume and
  // file index), links not followed.
  virtual bool sameFile(const std::string& a, const std::string& b) const = 0;
};

// The path of the file to start for `name`, or the lookup error.
//
// A name holding ':', '\' or '/' is only probed. Any other name is probed in
// the working directory (unless NoDefaultCurrentDirectoryInExePath is
// defined) and then in each PATH entry in turn; the first absolute hit wins.
// A hit in the working directory, or through a relative PATH entry, is never
// run: unless it is the very file an absolute entry yields, the lookup fails.
// Example, PATHEXT unset, PATH "C:\Windows\system32", working directory
// holding no cmd file: "cmd" gives "C:\Windows\system32\cmd.com" if that
// exists, else "C:\Windows\system32\cmd.exe".
Expected<std::string> lookUpProgram(std::string_view name, const LookupSystem& system);

// The extensions to probe: PATHEXT lower-cased and split at ';', empty items
// dropped, each given a leading '.'; ".com .exe .bat .cmd" when unset or
// empty.
std::vector<std::string> extensionList(const std::optional<std::string>& pathExt);

// A Windows path made lexically clean: '/' becomes '\', repeated separators
// collapse, "." and ".." elements are resolved ("C:\a\..\b\.\c" gives
// "C:\b\c"; "..\x" stays).
std::string cleanPath(std::string_view path);

// Whether a Windows path is absolute ("C:\x", "\\server\share\x"); "C:x" and
// "\x" are not.
bool isAbsolutePath(std::string_view path);

// One argument quoted so that the C run-time's splitting of a command line
// gives it back unchanged: "" for an empty one, wrapped in double quotes when
// it holds a blank or a tab, backslashes doubled only before a double quote
// or the closing quote.
std::string quoteArgument(std::string_view argument);

// The command line for an argument list: each argument quoted, joined by
// single blanks. The interpreter's own form ("cmd", "/c", command) is the one
// exception: the interpreter takes everything after "/c" itself and drops the
// outer pair of double quotes, so the command goes in verbatim inside one
// added pair: {"cmd", "/c", "echo \"a & b\""} gives `cmd /c "echo "a & b""`.
std::string buildCommandLine(const std::vector<std::string>& arguments);

// Whether any argument holds a NUL byte; such a run is refused.
bool holdsNulByte(const std::vector<std::string>& arguments);

// The entries of a system environment block (each ended by a NUL, the block
// by an empty entry).
std::vector<std::u16string> splitEnvironmentBlock(const char16_t* block);

// The child's environment from the daemon's entries, in the system's order:
// of entries whose names are equal without regard to ASCII case the last is
// kept (the name of "=C:=C:\x" is "=C:"); "SYSTEMROOT=" and `systemRoot` is
// added when no entry names it; sorted by the text before the first '=',
// ASCII letters compared as capitals and everything else by code point,
// equal keys keeping their order.
std::vector<std::u16string> childEnvironment(const std::vector<std::u16string>& entries,
                                             std::u16string_view systemRoot);

// The entries joined into one block: each followed by a NUL, then one more.
std::u16string environmentBlock(const std::vector<std::u16string>& entries);

// "exit status 1", "exit status 65535", "exit status 0x10000".
std::string exitStatusText(std::uint32_t code);

// "launch: \"cmd\": " followed by the reason.
Error lookupError(std::string_view name, std::string_view reason);
// "start <path>: " followed by the text.
Error startError(std::string_view path, std::string_view text);

inline constexpr std::string_view notFoundReason = "executable file not found in %PATH%";
inline constexpr std::string_view workingDirectoryReason =
    "cannot run executable found relative to current directory";

// The most output one run keeps. A task printing without end (`yes`) would
// otherwise take all the memory and, with the out-of-memory killer or
// Windows' commit limit, the daemon and every task with it; 64 MiB is far
// more than a person reads in a log line, and bounds what one run costs.
inline constexpr std::size_t maxKeptOutput = std::size_t{64} << 20;

// Room left free around the joined capture for the log line built on it (its
// header, "Output for ", a command of up to 65535 bytes, ": " and the line
// end), so that the line is built in place and the output is never copied a
// second time.
inline constexpr std::size_t captureLineRoom = 72 << 10;

// The bytes of one capture, read straight into the text that becomes the
// run's output: it grows fourfold up to 4 MiB, then to the limit, so the
// copies made by growing stay under 6 MiB, and the old and the new buffer
// together never hold more than twice 4 MiB or the capture at its end. Nothing here throws: once `limit` bytes
// are held or the memory is exhausted, what is held stays and the rest is
// only counted, so the reader keeps draining the pipe and the child never
// blocks. Output of exactly `limit` bytes is whole; the first byte past it
// makes the capture cut.
class CaptureBuffer {
 public:
  explicit CaptureBuffer(std::size_t limit = maxKeptOutput) : limit_(limit) {}

  // Space for the next read; empty when nothing more can be held, and then
  // the reader reads elsewhere and calls `discard`.
  std::span<char> room() noexcept;
  // `size` bytes were read into the room.
  void commit(std::size_t size) noexcept;
  // `size` bytes were read and not kept: the output is cut when `limit`
  // bytes are held, else it overflowed. Nothing happens when `size` is 0.
  void discard(std::size_t size) noexcept;
  // Copies `size` bytes in, as far as they fit.
  void append(const char* data, std::size_t size) noexcept;

  // The bytes held, with captureLineRoom bytes of spare capacity. Call once,
  // before `kept` and `finishedRunError`.
  std::string take() noexcept;

  std::uint64_t bytesRead() const { return read_; }
  std::size_t kept() const { return kept_; }
  // Bytes were dropped because the memory ran out.
  bool overflowed() const { return overflowed_; }
  // Bytes were dropped because `limit` bytes were held (output of exactly
  // `limit` bytes is not cut).
  bool cut() const { return cut_; }
  std::size_t limit() const { return limit_; }

 private:
  static constexpr std::size_t scratchSize = 64u << 10;
  std::string data_;  // the committed_ bytes of output
  // Where each read lands: part of the object, so a run allocates nothing
  // for it.
  char scratch_[scratchSize];
  std::size_t committed_ = 0;
  std::size_t limit_;
  std::size_t kept_ = 0;
  std::uint64_t read_ = 0;
  bool overflowed_ = false;
  bool cut_ = false;
};

// The run error of a started run: the wait's outcome (its failure or the exit
// status) stands first; a failure to read the capture counts only when the
// wait gave none; a cut or an overflow of the capture is always named, after
// the wait's error when there is one: "output too large, cut at 67108864
// bytes: read N bytes, kept M" or "output too large to hold in memory: read
// N bytes, kept M".
Status finishedRunError(Status waitError, Status readError, const CaptureBuffer& capture);

// A started run's result: the output taken from `capture`, and the run error
// as finishedRunError gives it.
RunResult finishedRun(Status waitError, Status readError, CaptureBuffer& capture);

// The result of `run`, or, when it throws (an allocation failure), the run
// error "launch: " followed by the exception's text. Each backend's
// runCaptured goes through it.
RunResult runGuarded(const std::function<RunResult()>& run);

}  // namespace orbilet
