#pragma once
// The texts of a run's errors and the making of its result, shared by the
// platform backends of process.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "launch/capture_buffer.h"
#include "launch/process.h"

namespace orbilet {

// Whether any argument holds a NUL byte; such a run is refused.
bool holdsNulByte(const std::vector<std::string>& arguments);

// "exit status 1", "exit status 65535", "exit status 0x10000".
std::string exitStatusText(std::uint32_t code);

// "start <path>: " followed by the text.
Error startError(std::string_view path, std::string_view text);

// The run error of a started run: the wait's outcome (its failure or the exit
// status) stands first; a failure to read the capture counts only when the
// wait gave none; a cut or an overflow of the capture is always named, after
// the wait's error when there is one: "output too large, cut at 67108864
// bytes: read N bytes, kept M" or "output too large to hold in memory: read
// N bytes, kept M".
Status finishedRunError(Status waitError, Status readError, const CaptureBuffer& capture);

// A started run's result: the output taken from `capture`, and the run error
// as finishedRunError gives it, with the exit code the wait learnt. For an
// ended run, runEndingError's text stands in for the wait's outcome.
RunResult finishedRun(Status waitError, Status readError, CaptureBuffer& capture, std::optional<std::uint32_t> exitCode,
                      std::optional<RunEnding> ended = std::nullopt);

using RunClock = std::chrono::steady_clock;

// When a run started at `now` reaches `limit`: `now` for a limit of zero or
// less; RunClock::time_point::max() without a limit, or for one too far to be
// told apart from it.
RunClock::time_point runDeadline(std::optional<std::chrono::nanoseconds> limit, RunClock::time_point now);

// Milliseconds from `now` until `when`, rounded up so that a wait for them
// never ends just before it; 0 once it has passed, at most 2^30 (a wait
// that long is begun again).
int millisecondsUntil(RunClock::time_point when, RunClock::time_point now);

// The result of a run ended before it started: no output, nothing ended.
RunResult endedBeforeStart(std::string reason);

// The result of `run`, or, when it throws (an allocation failure), the run
// error "launch: " followed by the exception's text. Each backend's
// runCaptured and runInterpreter go through it.
RunResult runGuarded(const std::function<RunResult()>& run);

}  // namespace orbilet
