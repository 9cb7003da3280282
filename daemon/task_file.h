#pragma once
// The task file "orbilet.ini": cutting it into lines, telling task lines from
// comments, directives and invalid lines, and offering every task line, with
// its settings, to a runner.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/task_settings.h"

namespace orbilet {

inline constexpr std::string_view taskFileName = "orbilet.ini";

// Lines longer than this (a CR before the LF counts, the LF does not) are
// skipped whole, with a warning.
inline constexpr std::size_t maxTaskLineLength = 65535;

// Sequential reading of an open file.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes into `buffer`: how many were read (0 at the end of the
  // file), or the read error.
  virtual Expected<std::size_t> read(char* buffer, std::size_t size) = 0;
};

// On Windows, an open refused because another program holds the file
// without sharing it (a sharing or lock violation) is asked again by
// openTaskFile at this interval until the limit has passed; only then does it
// fail.
inline constexpr std::chrono::milliseconds shareRetryInterval{50};
inline constexpr std::chrono::seconds shareRetryLimit{5};

// The reason an open gives for anything but a regular file.
inline constexpr std::string_view notRegularFile = "not a regular file";

// Opens an existing regular file by a name relative to the working directory,
// for reading only; while it is open, others may read and write it but not
// delete or rename it (where the platform allows such a lock). The error
// reads "open <name>: " and the system's message, or notRegularFile for a
// directory, a FIFO, a device or anything else that is not a regular file;
// its kind is ErrorKind::absent when there is no file of that name.
Expected<std::unique_ptr<ByteSource>> openTaskFile(const std::string& name);

// The same, but an open refused because another program holds the file is
// not asked again: it fails at once.
Expected<std::unique_ptr<ByteSource>> openTaskFileOnce(const std::string& name);

// The whole of `file` as text, decoded as readTaskLines decodes the task
// file: a UTF-8 byte-order mark dropped, UTF-16 with its mark converted to
// UTF-8, anything else as its bytes. Fails with the read error, with
// unmarkedUtf16 for a file that is UTF-16 without a mark, or once the text
// passes `most` bytes.
inline constexpr std::string_view unmarkedUtf16 = "UTF-16 without a byte-order mark";
Expected<std::string> readWholeText(ByteSource& file, std::size_t most);

// What one trimmed line of the task file is. A directive is a comment that
// starts with directivePrefix exactly ("#orbilet:"; "# orbilet:" and
// "#Orbilet:" are comments).
enum class LineKind { empty, comment, directive, invalid, task };

struct TaskLine {
  LineKind kind = LineKind::empty;
  std::string_view line;     // the line with white space removed from both ends
  std::string_view rest;     // `directive`: what follows directivePrefix
  std::string scheduleText;  // `task`: fields 1 to 5 joined by single spaces
  std::string command;       // `task`: fields 6 to the last joined by single spaces
};

TaskLine classifyTaskLine(std::string_view rawLine);

// Offers a task to the runner with its settings: nothing when it was
// registered, else the runner's refusal.
using AddTask =
    std::function<Status(const std::string& scheduleText, const std::string& command, const TaskSettings& settings)>;
// Receives each message of a load as the log would show it, without header,
// with the number of the line it is about (the first line is 1); a read error
// is about no line.
using ReportMessage = std::function<void(const std::string& message, std::optional<long long> line)>;

// Reads the file to its end and handles every line in file order: empty lines
// and comments silently, invalid lines, registered and refused tasks with
// their messages. A line over the limit gives a warning and is skipped up to
// and including its LF; a read error gives a warning and ends the reading.
// A UTF-8 byte-order mark at the start is dropped, and a file that starts with
// a UTF-16 mark is read as UTF-16 (converted to UTF-8 before lines are cut).
// A line meant as a task (an invalid one too) that is not UTF-8 gives a
// warning before its own message and is handled as ever, its bytes as they
// are; comments are not looked at. A file without a mark whose first bytes
// are UTF-16 (a NUL in every other byte) gives one error, about no line, and
// no line is read.
//
// Each task is offered with `defaults`, or with the settings of the
// directives right before it: the directive lines since the last line that
// is not blank or a comment, each key given once among them, apply in turn
// over `defaults` to the line that follows (when that line is invalid, over
// the limit or refused, they go with it). A directive that readDirective
// refuses, or that gives a key an earlier one of the same task gave, gets a
// warning, and the task after it is offered with `defaults` alone, as it
// was before the directive was written:
//   Warning: Skipping directive on line 3 of orbilet.ini: unknown key 'x' (the keys are time-limit,
//   overlap, catch-up and catch-up-within); the next task is scheduled with the default settings
// Directives with no line after them give, each:
//   Warning: Skipping directive on line 9 of orbilet.ini: no task line follows it
// The warnings name the file as `fileName`.
struct TaskLineCounts {
  int registered = 0;
  // Lines that were meant as tasks but are not (invalid, over the limit, or
  // refused by the runner), and directives refused.
  int refused = 0;
};
TaskLineCounts readTaskLines(ByteSource& file, const AddTask& add, const ReportMessage& report,
                             std::string_view fileName = taskFileName, const TaskSettings& defaults = {});

}  // namespace orbilet
