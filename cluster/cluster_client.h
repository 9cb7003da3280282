#pragma once
// Claims activations in etcd for the machines of one cluster, so that each
// activation of each task runs on one of them.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "cluster/claim.h"
#include "cluster/http_client.h"

namespace orbilet {

struct ClusterSettings {
  // "http://host:port" or "https://host:port", tried in turn.
  std::vector<std::string> endpoints;
  std::string clusterName;
  // This machine's name in the claims, as the others' logs will show it.
  std::string node;
  // Empty when the cluster does not require signing in.
  std::string user;
  std::string password;
  // For https endpoints; see HttpRequest::caFile.
  std::string caFile;
  // How long a claim's key is kept: it must outlast the time by which the
  // machines' clocks may differ, or a late machine would find the activation
  // free again.
  std::chrono::seconds window{600};
  // For each HTTP request.
  std::chrono::milliseconds requestLimit{2000};
  // For the whole claim, failovers and a renewed sign-in included.
  std::chrono::milliseconds claimLimit{5000};
};

// This node runs the activation, or `holder` (a node's name; "an unknown
// node" when the claim was not written by this program) does, or, with
// `tooOld`, the activation is too long ago for the cluster to know whether it
// ran: the key of a claim made then may be gone already, so it is not run.
struct ClaimOutcome {
  bool won = false;
  std::string holder;
  bool tooOld = false;
  // Set on the first lost claim whose holder goes by this node's name but is
  // not this client's: another machine uses the same node name.
  bool nodeNameShared = false;
  bool operator==(const ClaimOutcome&) const = default;
};

using HttpPoster = std::function<Expected<HttpResponse>(const HttpRequest&)>;

class ClusterClient {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
  using WallNow = std::function<ClaimInstant()>;

  // `post` sends the requests (postJson, or a fake); `steadyNow` measures the
  // time limits; `wallNow` dates the claims.
  ClusterClient(ClusterSettings settings, HttpPoster post, SteadyNow steadyNow, WallNow wallNow);
  explicit ClusterClient(ClusterSettings settings);

  // Claims `activation` of the task named `taskKey` (see taskKey()) for this
  // node: the key is created unless it is there already, on a lease of
  // `window` seconds that this node's claims of the same activation share
  // (see heldLease). Each claim's value is its own (see claimValue): only the
  // claim that created the key wins, also against a twin of the same node
  // name or a second line of the same task. Gives the outcome, or, when the
  // cluster could not decide within claimLimit (no endpoint answered in time,
  // every one failed, sign-in refused, an error answer or one that cannot be
  // read), an error saying why, naming the endpoints.
  //
  // An activation older, by `wallNow` at the call, than keySureLife() is
  // answered tooOld without a request.
  //
  // An endpoint that does not answer, answers with a server error (no
  // leader, say) or with an answer that is not etcd's (see
  // anotherMemberMayAnswer) is passed over for the next. Each request has
  // requestLimit, but the last endpoint of a round gets all the time left, so
  // a single slow endpoint has the whole claimLimit. A request cut by its
  // limit may have been done, its answer lost: while time is left, the
  // endpoints that timed out are asked again, and a transaction sent again
  // finds the key holding this claim's own value, which is a claim won. An
  // endpoint that refuses the connection is not asked again, so a cluster
  // that is down gives its error at once. An expired token is renewed once.
  // Any thread may call it, several at once.
  Expected<ClaimOutcome> claim(std::string_view taskKey, ClaimInstant activation, std::string_view command)
      EXCLUDES(leaseMutex_, signInMutex_, mutex_);

  // Signs in now, within claimLimit, when the cluster asks for a user, so
  // that the claims at the next activation need only their own requests:
  // etcd checks a password slowly, and every machine's claims come at once.
  // Nothing to do without a user.
  Status signInAhead() EXCLUDES(signInMutex_, mutex_);

  // How long the key of a claim made now is sure to live: its lease's
  // window, less the while for which the lease may already have been held
  // (see heldLease).
  std::chrono::seconds keySureLife() const;

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  struct Answer {
    std::string endpoint;
    HttpResponse response;
  };

  Expected<Answer> send(std::string_view path, const std::string& body, const std::string& token, Deadline deadline)
      EXCLUDES(mutex_);
  // A token other than `rejected` (empty for none): the one held, or a new
  // one. One thread signs in at a time, and those waiting for it take its
  // token.
  Expected<std::string> tokenOtherThan(const std::string& rejected, Deadline deadline) EXCLUDES(signInMutex_, mutex_);

  // The lease this node was granted for its claims of `activation` less than
  // a tenth of the window ago (30 s at most), so that every key put on it
  // still lives most of the window; none if there is none. `gone` names a
  // lease etcd no longer has, to be forgotten.
  std::optional<std::int64_t> heldLease(ClaimInstant activation, std::optional<std::int64_t> gone) EXCLUDES(mutex_);

  struct HeldLease {
    ClaimInstant activation;
    std::int64_t id;
    std::chrono::steady_clock::time_point granted;
  };

  const ClusterSettings settings_;
  const HttpPoster post_;
  const SteadyNow steadyNow_;
  const WallNow wallNow_;
  // Drawn at random for this client, which serves its process to the end:
  // names this process in its claims' values.
  const std::string instance_;
  // Held while granting a lease, which may sign in again, and while signing
  // in; each is taken before the state's own lock.
  Mutex leaseMutex_ ACQUIRED_BEFORE(signInMutex_);
  Mutex signInMutex_ ACQUIRED_BEFORE(mutex_);
  Mutex mutex_;
  std::string token_ GUARDED_BY(mutex_);
  std::size_t firstTried_ GUARDED_BY(mutex_) = 0;  // the endpoint that answered last
  std::vector<HeldLease> leases_ GUARDED_BY(mutex_);
  bool nodeNameSharedTold_ GUARDED_BY(mutex_) = false;
  // The lease grants tried, and the failure of the last, with the activation
  // it was for, if it failed.
  std::uint64_t grantsTried_ GUARDED_BY(mutex_) = 0;
  std::optional<std::pair<ClaimInstant, Error>> grantFailure_ GUARDED_BY(mutex_);
};

}  // namespace orbilet
