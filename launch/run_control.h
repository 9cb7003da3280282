#pragma once
// Ending a run before its command ends: by a time limit, or from another
// thread through a RunControl. Ending a run ends its whole tree: natively
// every process of the run's process group, on Windows every process of the
// run's Job Object (process.h).

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"

namespace orbilet {

// Why a run was ended.
enum class EndCause {
  // Its time limit (RunOptions::timeLimit) was reached.
  timeLimit,
  // RunControl::end was called.
  fromOutside,
};

// How a run was ended.
struct RunEnding {
  EndCause cause = EndCause::fromOutside;
  // The text given to RunControl::end; empty for the time limit.
  std::string reason;
  // The processes of the run's tree that were still going when it was ended
  // (one that had ended already is not counted): natively those of its
  // process group, on Windows the active processes of its Job Object. 0 for
  // a run ended before it started.
  std::size_t processesEnded = 0;
  bool operator==(const RunEnding&) const = default;
};

// The run error of an ended run: "ended after its time limit: 3 processes
// ended", "<reason>: 3 processes ended" for an end with a reason,
// "ended: 3 processes ended" for one without. The count is always followed
// by "processes": a caller that wants other words builds them from the
// RunEnding itself.
Error runEndingError(const RunEnding& ending);

// A handle on one run, made by the caller and given to it in RunOptions, so
// that another thread can end the run. Any thread may call any member; the
// control must outlive the run it is given to, and serves one run only.
//
//   RunControl control;
//   std::thread run([&] { result = runInterpreter("backup.cmd", {.control = &control}); });
//   ...
//   control.end("ended to start its next run");   // returns at once
//   run.join();   // result.ended->processesEnded: what the end took down
class RunControl {
 public:
  RunControl() = default;
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  // Ends the run with its whole tree and makes it return early, without
  // waiting for that (waitFinished does). Before the run starts, the run
  // does not start: it returns at once with `ended` set and 0 processes.
  // Once the run has returned, or after a first end, it does nothing.
  void end(std::string reason = {}) EXCLUDES(mu_);

  // Whether the run this control was given to has returned; waits up to
  // `patience` for it.
  bool waitFinished(std::chrono::nanoseconds patience) EXCLUDES(mu_);

 private:
  friend class RunAttachment;
  Mutex mu_;
  CondVar finishedChanged_;
  std::optional<std::string> reason_ GUARDED_BY(mu_);
  // Called, with mu_ held, by the first end during the run.
  std::function<void()> wake_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
};

// The launcher's hold on a RunControl for the length of one run (for the
// platform backends of process.h). `wake` is called once, with the
// control's lock held, by an end that comes while the attachment lasts, and
// must not block (a write to an event descriptor, SetEvent). Destroying the
// attachment marks the run finished: later ends do nothing.
class RunAttachment {
 public:
  // `control` may be null: then nothing can end the run from outside.
  RunAttachment(RunControl* control, std::function<void()> wake);
  RunAttachment(const RunAttachment&) = delete;
  RunAttachment& operator=(const RunAttachment&) = delete;
  ~RunAttachment();

  // The reason given to end, once it was called (before the attachment too:
  // then the run is not to start).
  std::optional<std::string> endReason() const;

 private:
  RunControl* control_;
};

}  // namespace orbilet
