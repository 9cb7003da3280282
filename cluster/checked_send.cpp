#include "cluster/checked_send.h"

#include <optional>

namespace orbilet {

Expected<HttpResponse> sendChecked(const CheckedSendSteps& steps) {
  if (Status probed = steps.probe(); !probed.ok()) return probed.error();
  if (Status verdict = steps.verify(); !verdict.ok()) return verdict.error();
  if (Status finished = steps.finishProbe(); !finished.ok()) return finished.error();
  return sendCheckedOnKept(steps);
}

Expected<HttpResponse> sendCheckedOnKept(const CheckedSendSteps& steps) {
  // The secret request may not take the connection checked above (the
  // server closed it, say): its own connection is checked before the write
  // when the backend asks, and after the answer when it does not. Each ask
  // is checked anew: a backend may ask again for another connection.
  bool asked = false;
  std::optional<Error> refused;
  const std::function<bool()> mayWrite = [&] {
    asked = true;
    Status verdict = steps.verify();
    if (!verdict.ok() && !refused) refused = verdict.error();
    return verdict.ok();
  };
  Expected<HttpResponse> answer = steps.sendSecret(mayWrite);
  if (refused) return *refused;
  if (!answer) return answer;
  if (!asked) {
    if (Status verdict = steps.verify(); !verdict.ok()) return verdict.error();
  }
  return answer;
}

}  // namespace orbilet
