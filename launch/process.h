#pragma once
// Running one program and capturing what it prints.
//
// `runCaptured` starts the program with standard input from the null device
// and standard output and standard error both on one pipe, reads that pipe to
// its end while the program runs, and waits for the program: without a time
// limit unless RunOptions gives one, and until a RunControl ends it, if one
// is given.
// It returns the captured bytes (in the order they reached the pipe, nothing
// converted) together with the run error:
//   - none when the program started, ended with exit status 0 and its output
//     was read to the end;
//   - "launch: \"cmd\": executable file not found in %PATH%" or
//     "launch: \"cmd\": cannot run executable found relative to current directory"
//     when the lookup fails (no process starts);
//   - "start <resolved path>: <system text>" when the start fails, with
//     "invalid argument" for an argument holding a NUL byte and
//     "start <resolved path>: <CallName>: <system text>" when a call made to
//     prepare the start fails (no process starts in either case);
//   - "exit status 1", "exit status 65535", "exit status 0x10000" for a
//     non-zero exit code; natively "terminated by signal 9 (Killed)" for a
//     program ended by a signal;
//   - "<CallName>: <system text>" when the wait or a query of the ended
//     process fails, or when reading the capture fails after an exit code 0;
//   - "output too large to hold in memory: read N bytes, kept M" when the
//     output outgrew the memory; the capture is still read to its end, what
//     fitted is kept, and a non-zero exit status is put in front
//     ("exit status 1; output too large ...");
//   - "launch: " and the exception's text when the launcher itself fails to
//     allocate; nothing is thrown;
//   - for a run ended by its time limit or its RunControl, the text of
//     runEndingError (run_control.h), "ended after its time limit: 3
//     processes ended", with `ended` set in the result (a cut or an overflow
//     of the capture is named after it, as after an exit status).
// The bytes are returned whether or not there is an error; they are empty
// when no process started. They come with room in front (HeadroomText), so
// that a log line is built around them without moving them.
//
// On Windows the program is looked up through PATH and PATHEXT and started
// with the daemon's environment (and RunOptions' variables), its arguments quoted by the C run-time's
// rules. Natively it is found through PATH and gets the arguments as they
// are.
//
// Each run is a tree of its own. On Windows the program is created suspended,
// put in a new Job Object, then resumed, so that every process it starts is
// in the job too; ending the run counts the job's active processes and
// terminates the job. Windows has no polite request to end that a console
// program tree can be sent from outside (a console's Ctrl+C would reach every
// process of the console, the daemon's own included), so the end is at once.
// The job is not made to end its processes when it is closed: a daemon or
// service that ends leaves its runs going, as it always has. Natively the
// program leads a process group of its own (stdin being the null device, a
// background group reads no terminal); ending the run counts the group's
// processes, sends the group SIGTERM, and after endingGrace SIGKILL to what
// is left. A process that leaves the group (setsid) or, on Windows, breaks
// away is outside the tree.
//
// The output printed before an end is kept. Natively, once an ended run's
// group has no process left, the rest of the pipe is read and the run
// returns even if a process outside the group still holds the pipe open.
//
// May be called from any number of threads at once; a call blocks its thread
// for the whole run. On Windows it reads the capture on a thread of its own
// beside the wait; natively it waits with poll on the pipe, the child's
// process descriptor and an event the RunControl sets, on the calling
// thread, then reaps the child.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/headroom_text.h"
#include "launch/run_control.h"

namespace orbilet {

struct RunResult {
  HeadroomText out;
  Status error;
  // The code the command exited with; none when it could not be started, was
  // ended by a signal or by the end of its run while it was going, or its
  // end could not be learnt.
  std::optional<std::uint32_t> exitCode = std::nullopt;
  // Set when the run was ended by its time limit or its RunControl (then the
  // error is runEndingError's text).
  std::optional<RunEnding> ended = std::nullopt;
};

struct RunOptions {
  // How long the run may last from its start; none: without end. A limit
  // of zero or less ends the run right after it starts.
  std::optional<std::chrono::nanoseconds> timeLimit = std::nullopt;
  // Lets another thread end the run; may be null.
  RunControl* control = nullptr;
  // Variables the program gets besides the daemon's own, as name and value in
  // UTF-8; each replaces the daemon's variable of that name (natively the
  // same bytes, on Windows the same without regard to ASCII case), and a
  // later one of the list an earlier one. Under Wine a variable whose value
  // is empty reaches the program as no variable at all.
  std::vector<std::pair<std::string, std::string>> environment{};
};

// How long an ended run's process group has, natively, between SIGTERM and
// SIGKILL: time for a command to tidy up, short beside any time limit.
inline constexpr std::chrono::seconds endingGrace{5};

RunResult runCaptured(std::string_view program, const std::vector<std::string>& args, const RunOptions& options = {});

// Runs `command` through the system's command interpreter, with the result
// and the errors of runCaptured. On Windows the interpreter is "cmd", looked
// up as any program ("launch: \"cmd\": ..." when that fails) and given the
// line `cmd /d /c "<command>"` (interpreter.h), and its output, written in
// the code page of its console (code_page.h), comes back in UTF-8
// (outputToUtf8 in output_text.h: as it is when it is UTF-8 already);
// natively it is /bin/sh, started as `/bin/sh -c <command>` with no lookup
// ("start /bin/sh: ..." when that fails), and its output comes as printed.
RunResult runInterpreter(std::string_view command, const RunOptions& options = {});

// Asks the system to back a large buffer with large pages where it can, so
// that filling it takes a fraction of the page faults (a hint only, which may
// do nothing). The capture buffer asks it for its largest sizes.
void preferLargePages(char* data, std::size_t size) noexcept;

}  // namespace orbilet
