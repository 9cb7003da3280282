/*
 * Turns what a platform backend learnt about a run into its RunResult and error text, and computes
 * the deadline and wait lengths for its time limit. A started run goes through finishedRun, one
 * ended beforehand through endedBeforeStart, and runGuarded wraps either path.
 */
#include "launch/run_result.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

namespace orbilet {

bool holdsNulByte(const std::vector<std::string>& arguments) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [](const std::string& a) { return a.find('\0') != std::string::npos; });
}

std::string exitStatusText(std::uint32_t code) {
  char text[32];
  std::snprintf(text, sizeof text, code < 65536 ? "exit status %u" : "exit status 0x%x", static_cast<unsigned>(code));
  return text;
}

Error startError(std::string_view path, std::string_view text) {
  return Error("start " + std::string(path) + ": " + std::string(text));
}

Status finishedRunError(Status waitError, Status readError, const CaptureBuffer& capture) {
  // Overflow is tested first and so names the cause when both hold. In this branch readError is
  // dropped, while a wait error is kept in front: "exit status 1; output too large, ...".
  if (capture.overflowed() || capture.cut()) {
    const std::string why = capture.overflowed()
                                ? "output too large to hold in memory"
                                : "output too large, cut at " + std::to_string(capture.limit()) + " bytes";
    std::string text =
        why + ": read " + std::to_string(capture.bytesRead()) + " bytes, kept " + std::to_string(capture.kept());
    return Error(waitError.ok() ? text : waitError.error().text() + "; " + text);
  }
  return waitError.ok() ? readError : waitError;
}

RunResult finishedRun(Status waitError, Status readError, CaptureBuffer& capture, std::optional<std::uint32_t> exitCode,
                      std::optional<RunEnding> ended) {
  HeadroomText out = capture.take();
  // Replaces the exit status in the error text only; exitCode is still returned. It must read
  // ended before the return moves it.
  if (ended) waitError = runEndingError(*ended);
  Status error = finishedRunError(std::move(waitError), std::move(readError), capture);
  return {std::move(out), std::move(error), exitCode, std::move(ended)};
}

RunClock::time_point runDeadline(std::optional<std::chrono::nanoseconds> limit, RunClock::time_point now) {
  if (!limit) return RunClock::time_point::max();
  if (*limit <= std::chrono::nanoseconds::zero()) return now;
  // Compares by subtraction because now + *limit could overflow the clock's range for a huge
  // limit.
  if (*limit > RunClock::time_point::max() - now) return RunClock::time_point::max();
  return now + std::chrono::duration_cast<RunClock::duration>(*limit);
}

int millisecondsUntil(RunClock::time_point when, RunClock::time_point now) {
  if (when <= now) return 0;
  // With 1.2 ms left this gives 2; rounding down would wake the caller before the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  // The cap keeps the cast within int, so a deadline of max() yields 2^30 ms, about 12 days, per
  // wait.
  return static_cast<int>(std::min<std::int64_t>(left, std::int64_t{1} << 30));
}

RunResult endedBeforeStart(std::string reason) {
  RunEnding ending{EndCause::fromOutside, std::move(reason), 0};
  // Built before ending is moved into the result, while its reason is still there.
  Error error = runEndingError(ending);
  return {{}, std::move(error), std::nullopt, std::move(ending)};
}

RunResult runGuarded(const std::function<RunResult()>& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    return {{}, Error(std::string("launch: ") + e.what())};
  }
}

}  // namespace orbilet
