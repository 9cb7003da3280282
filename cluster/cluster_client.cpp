#include "cluster/cluster_client.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace orbilet {
namespace {

using std::chrono::milliseconds;

std::string millisecondsText(milliseconds span) { return std::to_string(span.count()) + " ms"; }

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : "; ") + text;
  return out;
}

// "http://host:2379/" and "http://host:2379" name the same member.
ClusterSettings withPlainEndpoints(ClusterSettings settings) {
  for (std::string& endpoint : settings.endpoints) {
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  }
  return settings;
}

}  // namespace

ClusterClient::ClusterClient(ClusterSettings settings, HttpPoster post, SteadyNow steadyNow, WallNow wallNow)
    : settings_(withPlainEndpoints(std::move(settings))),
      post_(std::move(post)),
      steadyNow_(std::move(steadyNow)),
      wallNow_(std::move(wallNow)) {}

ClusterClient::ClusterClient(ClusterSettings settings)
    : ClusterClient(
          std::move(settings), postJson, [] { return std::chrono::steady_clock::now(); },
          [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }) {}

Expected<ClusterClient::Answer> ClusterClient::send(std::string_view path, const std::string& body,
                                                    const std::string& token, Deadline deadline) {
  const std::vector<std::string>& endpoints = settings_.endpoints;
  if (endpoints.empty()) return Error("no cluster endpoint is set");
  std::size_t first;
  {
    std::lock_guard lock(mutex_);
    first = firstTried_;
  }
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const std::size_t index = (first + i) % endpoints.size();
    const std::string& endpoint = endpoints[index];
    const milliseconds left = std::chrono::duration_cast<milliseconds>(deadline - steadyNow_());
    if (left <= milliseconds(0)) {
      failures.push_back("no time left for " + endpoint + " within the claim's " +
                         millisecondsText(settings_.claimLimit));
      break;
    }
    HttpRequest request;
    request.url = endpoint + std::string(path);
    request.body = body;
    if (!token.empty()) request.headers.emplace_back("Authorization", token);
    request.timeLimit = std::min(settings_.requestLimit, left);
    request.caFile = settings_.caFile;
    Expected<HttpResponse> response = post_(request);
    if (!response) {
      failures.push_back(response.error().text());
      continue;
    }
    // A member without a leader, or one shutting down, answers 5xx; another
    // may still decide.
    if (response->status >= 500) {
      failures.push_back("POST " + request.url + ": " + readAnyAnswer(response->status, response->body).error().text());
      continue;
    }
    std::lock_guard lock(mutex_);
    firstTried_ = index;
    return Answer{endpoint, std::move(*response)};
  }
  return Error(joined(failures));
}

Expected<std::string> ClusterClient::tokenOtherThan(const std::string& rejected, Deadline deadline) {
  auto held = [&]() -> std::optional<std::string> {
    std::lock_guard lock(mutex_);
    if (!token_.empty() && token_ != rejected) return token_;
    return std::nullopt;
  };
  if (std::optional<std::string> current = held()) return *current;
  // Each sign-in ends by its own deadline, so the wait here is bounded too.
  std::lock_guard signingIn(signInMutex_);
  // Another thread may have signed in meanwhile.
  if (std::optional<std::string> current = held()) return *current;
  Expected<Answer> answer = send(authenticatePath, authenticateBody(settings_.user, settings_.password), "", deadline);
  if (!answer) return answer.error();
  Expected<std::string> fresh = readToken(answer->response.status, answer->response.body);
  if (!fresh) {
    return Error("POST " + answer->endpoint + std::string(authenticatePath) + " as " + settings_.user + ": " +
                 fresh.error().text());
  }
  std::lock_guard lock(mutex_);
  token_ = *fresh;
  return fresh;
}

Status ClusterClient::signInAhead() {
  if (settings_.user.empty()) return Status::success();
  Expected<std::string> signedIn = tokenOtherThan("", steadyNow_() + settings_.claimLimit);
  if (!signedIn) return signedIn.error();
  return Status::success();
}

Expected<ClaimOutcome> ClusterClient::claim(std::string_view taskKey, ClaimInstant activation,
                                            std::string_view command) {
  const Deadline deadline = steadyNow_() + settings_.claimLimit;
  const bool signsIn = !settings_.user.empty();
  std::string token;
  if (signsIn) {
    Expected<std::string> current = tokenOtherThan("", deadline);
    if (!current) return current.error();
    token = *current;
  }
  bool renewed = false;
  // One request with failover, read by `read`, sent again once with a new
  // token when the old one has expired.
  auto exchange = [&]<class T>(std::string_view path, const std::string& body,
                               Expected<T> (*read)(int, std::string_view)) -> Expected<T> {
    for (;;) {
      Expected<Answer> answer = send(path, body, token, deadline);
      if (!answer) return answer.error();
      Expected<T> value = read(answer->response.status, answer->response.body);
      if (value) return value;
      if (value.error().kind() == ErrorKind::credentialsExpired && signsIn && !renewed) {
        renewed = true;
        Expected<std::string> fresh = tokenOtherThan(token, deadline);
        if (!fresh) return fresh.error();
        token = *fresh;
        continue;
      }
      return Error("POST " + answer->endpoint + std::string(path) + ": " + value.error().text(), value.error().kind());
    }
  };
  // The lease of this node's claims of `activation`, granted by the first of
  // them: one thread grants it while the others wait for it.
  auto leaseOf = [&](std::optional<std::int64_t> gone) -> Expected<std::int64_t> {
    if (std::optional<std::int64_t> held = heldLease(activation, gone)) return *held;
    std::lock_guard granting(leaseMutex_);
    if (std::optional<std::int64_t> held = heldLease(activation, gone)) return *held;
    Expected<std::int64_t> granted = exchange(leaseGrantPath, leaseGrantBody(settings_.window), readLeaseGrant);
    if (!granted) return granted;
    std::lock_guard lock(mutex_);
    leases_.push_back(HeldLease{activation, *granted, steadyNow_()});
    return granted;
  };

  Expected<std::int64_t> lease = leaseOf(std::nullopt);
  if (!lease) return lease.error();
  const std::string key = claimKey(settings_.clusterName, taskKey, activation);
  const std::string value = claimValue(settings_.node, command, wallNow_());
  Expected<ClaimAnswer> answer = exchange(txnPath, claimTxnBody(key, value, *lease), readClaimAnswer);
  if (!answer && answer.error().kind() == ErrorKind::absent) {
    // The lease ended before its time (revoked by hand, or etcd restored
    // from a backup without it): a new one, once.
    lease = leaseOf(*lease);
    if (!lease) return lease.error();
    answer = exchange(txnPath, claimTxnBody(key, value, *lease), readClaimAnswer);
  }
  if (!answer) return answer.error();
  // Our own value: a first try went through on a member whose answer was
  // lost (a time limit cut it), and this one found its key.
  if (answer->created || answer->holderValue == value) return ClaimOutcome{true, ""};
  std::string holder = claimNode(answer->holderValue);
  if (holder.empty()) holder = "an unknown node";
  return ClaimOutcome{false, std::move(holder)};
}

std::optional<std::int64_t> ClusterClient::heldLease(ClaimInstant activation, std::optional<std::int64_t> gone) {
  // A key put on a lease lives to the end of the lease, not for a window
  // from its claim: a lease serves the claims of a short while only.
  const std::chrono::steady_clock::duration reuse =
      std::min<std::chrono::steady_clock::duration>(settings_.window / 10, std::chrono::seconds(30));
  const std::chrono::steady_clock::time_point now = steadyNow_();
  std::lock_guard lock(mutex_);
  std::erase_if(leases_, [&](const HeldLease& held) { return now - held.granted >= reuse || held.id == gone; });
  for (const HeldLease& held : leases_) {
    if (held.activation == activation) return held.id;
  }
  return std::nullopt;
}

}  // namespace orbilet
