/*
 * Lets another thread end a run through state guarded by the control's mutex: end stores the
 * reason and fires the wake callback, endReason reads it back, and destroying the attachment
 * releases waitFinished.
 */
#include "launch/run_control.h"

#include <utility>

namespace orbilet {

Error runEndingError(const RunEnding& ending) {
  std::string why = ending.cause == EndCause::timeLimit ? "ended after its time limit"
                    : ending.reason.empty()             ? "ended"
                                                        : ending.reason;
  return Error(why + ": " + std::to_string(ending.processesEnded) + " processes ended");
}

void RunControl::end(std::string reason) {
  MutexLock hold(mu_);
  if (finished_ || reason_) return;
  reason_ = std::move(reason);
  // Empty until an attachment installs it; an earlier end leaves just the reason, which the
  // launcher must look for with endReason.
  if (wake_) wake_();
}

bool RunControl::waitFinished(std::chrono::nanoseconds patience) {
  MutexLock hold(mu_);
  return finishedChanged_.waitFor(mu_, patience, [&]() REQUIRES(mu_) { return finished_; });
}

RunAttachment::RunAttachment(RunControl* control, std::function<void()> wake) : control_(control) {
  if (!control_) return;
  MutexLock hold(control_->mu_);
  control_->wake_ = std::move(wake);
}

RunAttachment::~RunAttachment() {
  if (!control_) return;
  {
    MutexLock hold(control_->mu_);
    // Cleared under the lock that end holds while calling it, so the callback cannot run after
    // this block.
    control_->wake_ = nullptr;
    control_->finished_ = true;
  }
  control_->finishedChanged_.notifyAll();
}

std::optional<std::string> RunAttachment::endReason() const {
  if (!control_) return std::nullopt;
  MutexLock hold(control_->mu_);
  return control_->reason_;
}

}  // namespace orbilet
