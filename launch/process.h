#pragma once
// Running one program and capturing what it prints.
//
// `runCaptured` starts the program with standard input from the null device
// and standard output and standard error both on one pipe, reads that pipe to
// its end while the program runs, and waits for the program without a time limit.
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
//     allocate; nothing is thrown.
// The bytes are returned whether or not there is an error; they are empty
// when no process started. They come with room in front (HeadroomText), so
// that a log line is built around them without moving them.
//
// On Windows the program is looked up through PATH and PATHEXT and started
// with the daemon's environment, its arguments quoted by the C run-time's
// rules. Natively it is found through PATH and gets the arguments as they
// are.
//
// May be called from any number of threads at once; a call blocks its thread
// for the whole run. On Windows it reads the capture on a thread of its own
// beside the wait; natively it reads the capture to its end on the calling
// thread, then reaps the child.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/headroom_text.h"

namespace orbilet {

struct RunResult {
  HeadroomText out;
  Status error;
  // The code the command exited with; none when it could not be started, was
  // ended by a signal, or its end could not be learnt.
  std::optional<std::uint32_t> exitCode = std::nullopt;
};

RunResult runCaptured(std::string_view program, const std::vector<std::string>& args);

// Runs `command` through the system's command interpreter, with the result
// and the errors of runCaptured. On Windows the interpreter is "cmd", looked
// up as any program ("launch: \"cmd\": ..." when that fails) and given the
// line `cmd /d /c "<command>"` (interpreter.h), and its output, written in
// the code page of its console (code_page.h), comes back in UTF-8
// (outputToUtf8 in output_text.h: as it is when it is UTF-8 already);
// natively it is /bin/sh, started as `/bin/sh -c <command>` with no lookup
// ("start /bin/sh: ..." when that fails), and its output comes as printed.
RunResult runInterpreter(std::string_view command);

// Asks the system to back a large buffer with large pages where it can, so
// that filling it takes a fraction of the page faults (a hint only, which may
// do nothing). The capture buffer asks it for its largest sizes.
void preferLargePages(char* data, std::size_t size) noexcept;

}  // namespace orbilet
