#pragma once
// Claims activations in etcd for the machines of one cluster, so that each
// activation of each task runs on one of them.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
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
  // How long the running key of a task that must not run twice at once
  // outlives the last word of the machine that runs it (see claim): the
  // time after which a machine that died mid-run frees the task.
  std::chrono::seconds runLease{30};
  // How often the running keys' leases are kept alive: a few times within
  // runLease, so that one lost request does not free a task.
  std::chrono::milliseconds keepAliveEvery{10000};
  // For each HTTP request.
  std::chrono::milliseconds requestLimit{2000};
  // For the whole claim, failovers and a renewed sign-in included.
  std::chrono::milliseconds claimLimit{5000};
  // How long before an activation told by expect its lease is granted. A
  // lease serves the claims of a short while from its grant (see heldLease),
  // so the lead is at most a third of that while: with the default window,
  // the lease granted 3 s ahead serves the claims of the first 27 s.
  std::chrono::milliseconds leaseLead{3000};
  // Whether the runs spread over the live nodes (see announce): a claim
  // waits for its turn among them first. Without, whoever asks first wins.
  bool spread = true;
  // The time to live of this node's announcement: a node that dies stops
  // being waited for this long after etcd last heard from it.
  std::chrono::seconds nodeLease{10};
  // How often the announcement is kept alive and the view of the live nodes
  // read again: a few times within nodeLease.
  std::chrono::milliseconds nodesEvery{3000};
  // The wait of each rank before it claims (see holdBeforeClaim): well over
  // a claim's time on a busy boundary, so that the first-ranked node's claim
  // is in before the next one's.
  std::chrono::milliseconds holdPerRank{300};
};

// This node runs the activation, or `holder` (a node's name; "an unknown
// node" when the claim was not written by this program) does, or, for a late
// claim, ran the activation `lastRun`, which is this one or a later one.
struct ClaimOutcome {
  bool won = false;
  std::string holder;
  std::optional<ClaimInstant> lastRun{};
  // Set on the first lost claim whose holder goes by this node's name but is
  // not this client's: another machine uses the same node name.
  bool nodeNameShared = false;
  // Lost because the task's run is still going on `holder` (a claim that
  // asked for the task alone), begun for the activation `runningSince` when
  // its key says so.
  bool running = false;
  std::optional<ClaimInstant> runningSince{};
  // Won by a claim that asked for the task alone: the lease of the task's
  // running key, kept alive by the client until endRun.
  std::int64_t runLease = 0;
  bool operator==(const ClaimOutcome&) const = default;
};

// Told, on the client's own thread, that a run's hold on its task may have
// gone before the run's end, and why: etcd did not hear from this machine
// for the running key's time to live, or no longer has its lease.
using RunHoldLost = std::function<void(const Error& why)>;

using HttpPoster = std::function<Expected<HttpResponse>(const HttpRequest&)>;

// Told, on the client's own thread, of the live nodes each time they differ
// from those told before (the first time too), sorted.
using NodesChanged = std::function<void(const std::vector<std::string>& nodes)>;

class ClusterClient {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
  using WallNow = std::function<ClaimInstant()>;
  using Pause = std::function<void(std::chrono::milliseconds)>;

  // `post` sends the requests (postJson, or a fake); `steadyNow` measures the
  // time limits; `wallNow` dates the claims; `pause` waits out a claim's
  // hold (see holdFor; the thread sleeps when it is empty).
  ClusterClient(ClusterSettings settings, HttpPoster post, SteadyNow steadyNow, WallNow wallNow, Pause pause = {});
  explicit ClusterClient(ClusterSettings settings);
  // Ends the thread that keeps the running keys alive; their leases run
  // out on their own.
  ~ClusterClient();
  ClusterClient(const ClusterClient&) = delete;
  ClusterClient& operator=(const ClusterClient&) = delete;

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
  // Every claim won also records the activation as the task's last run
  // (see lastRunKey), unless the record names a later one already.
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
  //
  // With `alone`, the task must not run on two machines at once: the claim
  // is made only if no machine holds the task's running key (see
  // runningKey), and the same transaction puts that key, on a lease of
  // runLease seconds that this client keeps alive (every keepAliveEvery)
  // until endRun. Lost to a run still going, the outcome says `running`.
  // `lost` is told if the hold goes before endRun.
  //
  // Once this node has announced itself (see announce) and with `spread`,
  // the claim of an activation not yet late first waits its hold among the
  // live nodes (see holdFor), on the caller's thread; claimLimit counts from
  // the end of that wait.
  Expected<ClaimOutcome> claim(std::string_view taskKey, ClaimInstant activation, std::string_view command,
                               bool alone = false, RunHoldLost lost = {}) EXCLUDES(leaseMutex_, signInMutex_, mutex_);
  // As claim, for an activation run late, long after it came due (made up
  // after a downtime, or after a sleep), when its key may be gone: won only
  // if, besides, the task's record of its last run is absent or names an
  // earlier activation. Lost to the record, the outcome names the node and
  // the activation it holds.
  Expected<ClaimOutcome> claimLate(std::string_view taskKey, ClaimInstant activation, std::string_view command,
                                   bool alone = false, RunHoldLost lost = {})
      EXCLUDES(leaseMutex_, signInMutex_, mutex_);

  // Frees the task of a run that ended: its running key goes (the lease
  // `runLease` of the outcome is revoked), so that the next activation may
  // run on any machine. A hold already gone is no failure; one that could
  // not be freed ends within runLease.
  Status endRun(std::int64_t runLease) EXCLUDES(signInMutex_, mutex_);

  // Signs in now, within claimLimit, when the cluster asks for a user, so
  // that the claims at the next activation need only their own requests:
  // etcd checks a password slowly, and every machine's claims come at once.
  // Nothing to do without a user.
  Status signInAhead() EXCLUDES(signInMutex_, mutex_);

  // Grants now, within claimLimit, the lease of this node's claims of
  // `activation` (see heldLease), unless one is held, so that each claim at
  // the activation is its transaction alone. A failure is given here and
  // left to the claims, which ask for a lease of their own. Any thread.
  Status leaseAhead(ClaimInstant activation) EXCLUDES(leaseMutex_, signInMutex_, mutex_);

  // Told of an activation to come: its lease is granted leaseLead before it
  // (leaseAhead), on a thread of the client's own, once however many tasks
  // are due then; one already past when its time to grant comes is left to
  // its claims. Takes a lock and no request, for the schedule's loop, which
  // tells each task's next activation. With `spread`, `taskKey` (when given)
  // is due then too: the tasks due at an instant are shared evenly among
  // the live nodes (see holdFor). Any thread.
  void expect(ClaimInstant activation, std::string_view taskKey = {}) EXCLUDES(mutex_);
  // Has the client's thread announce this node under nodeKey, on a lease
  // of nodeLease that it keeps alive, and read the live nodes, at once and
  // then every nodesEvery (see refreshNodes), to the client's end;
  // `changed`, when given, is told of them. Nothing without `spread`. A
  // thread that cannot be had gives why. Any thread; once.
  Status announce(NodesChanged changed = {}) EXCLUDES(mutex_);

  // One round of the announcement: its lease kept alive, or, when there is
  // none yet, etcd no longer has it or the view lacks this node (its key
  // deleted), a new lease granted and the key put on it; then the live
  // nodes read. On failure (as claim's, within claimLimit) the view stays
  // as it was and the error says why. The client's thread calls it; a test
  // may too.
  Status refreshNodes() EXCLUDES(nodesMutex_, signInMutex_, mutex_);

  // The live nodes as last read, sorted; none before the first read.
  std::vector<std::string> liveNodes() EXCLUDES(mutex_);

  // How long this node waits before it claims `activation` of `taskKey`:
  // holdBeforeClaim of the live nodes ranked for it (see rankNodes), with
  // holdPerRank, the task's first node (see firstNodes, among the tasks told
  // due then by expect) ahead of the others; nothing without `spread`,
  // before announce, or while no node has been read.
  std::chrono::milliseconds holdFor(std::string_view taskKey, ClaimInstant activation) EXCLUDES(spreadMutex_, mutex_);

  // How long the key of a claim made now is sure to live: its lease's
  // window, less the while for which the lease may already have been held
  // (see heldLease), which counts from before the grant was asked for, so a
  // lease granted ahead of its activation has served since then.
  std::chrono::seconds keySureLife() const;

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  Expected<ClaimOutcome> claimWith(std::string_view taskKey, ClaimInstant activation, std::string_view command,
                                   bool alone, RunHoldLost lost, bool late) EXCLUDES(leaseMutex_, signInMutex_, mutex_);
  struct Answer {
    std::string endpoint;
    HttpResponse response;
  };

  Expected<Answer> send(std::string_view path, const std::string& body, const std::string& token, Deadline deadline)
      EXCLUDES(mutex_);
  // The token of one exchange of requests, renewed once when it expires.
  struct Session {
    std::string token;
    bool renewed = false;
  };
  Expected<Session> session(Deadline deadline) EXCLUDES(signInMutex_, mutex_);
  // One request with failover, read by `read`, sent again once with a new
  // token when the session's has expired.
  template <class T>
  Expected<T> exchange(Session& session, std::string_view path, const std::string& body, Deadline deadline,
                       Expected<T> (*read)(int, std::string_view)) EXCLUDES(signInMutex_, mutex_);
  // The keeper's loop: keeps the running keys' leases alive, and once
  // announced the node's announcement, until the end.
  void keepAlive() EXCLUDES(nodesMutex_, signInMutex_, mutex_);
  void keepRunsAlive() EXCLUDES(signInMutex_, mutex_);
  // The loop of the leases granted ahead (see expect), until the end.
  void grantAhead() EXCLUDES(leaseMutex_, spreadMutex_, signInMutex_, mutex_);
  // The lease of this node's claims of `activation`: the one held, or one
  // granted now; one thread grants it while the others wait for it. A claim's
  // grant that failed while others waited fails them too: it had the time
  // they have, and all of it may have gone in the wait. A grant `ahead` of
  // the activation fails no one but its caller.
  Expected<std::int64_t> leaseOf(Session& talk, ClaimInstant activation, std::optional<std::int64_t> gone,
                                 Deadline deadline, bool ahead) EXCLUDES(leaseMutex_, signInMutex_, mutex_);
  // Starts the keeper unless it runs; gives why it could not.
  Status startKeeper() REQUIRES(mutex_);
  // A token other than `rejected` (empty for none): the one held, or a new
  // one. One thread signs in at a time, and those waiting for it take its
  // token.
  Expected<std::string> tokenOtherThan(const std::string& rejected, Deadline deadline) EXCLUDES(signInMutex_, mutex_);

  // The lease this node was granted for its claims of `activation` less than
  // a tenth of the window ago (30 s at most), so that every key put on it
  // still lives most of the window; none if there is none. `gone` names a
  // lease etcd no longer has, to be forgotten.
  std::optional<std::int64_t> heldLease(ClaimInstant activation, std::optional<std::int64_t> gone) EXCLUDES(mutex_);

  // A running key's lease kept alive, who to tell when it is lost, and when
  // etcd last heard of it (its TTL counts from then).
  struct KeptRun {
    std::int64_t lease;
    RunHoldLost lost;
    std::chrono::steady_clock::time_point heard;
  };

  struct HeldLease {
    ClaimInstant activation;
    std::int64_t id;
    std::chrono::steady_clock::time_point granted;
  };

  const ClusterSettings settings_;
  const HttpPoster post_;
  const SteadyNow steadyNow_;
  const WallNow wallNow_;
  const Pause pause_;
  // Drawn at random for this client, which serves its process to the end:
  // names this process in its claims' values.
  const std::string instance_;
  // Held while granting a lease, which may sign in again, and while signing
  // in; each is taken before the state's own lock.
  Mutex leaseMutex_ ACQUIRED_BEFORE(signInMutex_);
  // Held through a round of the announcement, whose requests it orders.
  Mutex nodesMutex_ ACQUIRED_BEFORE(signInMutex_);
  std::int64_t nodeLease_ GUARDED_BY(nodesMutex_) = 0;
  Mutex signInMutex_ ACQUIRED_BEFORE(mutex_);
  // This node's hold before the claim of each task of one activation, for
  // one view of the nodes and of the tasks told due then: worked out ahead
  // of the activation (or by the first claim that needs them while the
  // others wait), and again when the view changes.
  struct Firsts {
    ClaimInstant activation;
    std::vector<std::string> nodes;
    std::size_t told = 0;
    std::unordered_map<std::string, std::chrono::milliseconds> hold;  // task key -> hold
  };
  Mutex spreadMutex_ ACQUIRED_BEFORE(mutex_);
  std::optional<Firsts> firsts_ GUARDED_BY(spreadMutex_);
  Mutex mutex_;
  std::string token_ GUARDED_BY(mutex_);
  std::size_t firstTried_ GUARDED_BY(mutex_) = 0;    // the endpoint that answered last
  std::deque<HeldLease> leases_ GUARDED_BY(mutex_);  // the oldest first
  bool nodeNameSharedTold_ GUARDED_BY(mutex_) = false;
  // The lease grants tried, and the failure of the last, with the activation
  // it was for, if it failed.
  std::uint64_t grantsTried_ GUARDED_BY(mutex_) = 0;
  std::optional<std::pair<ClaimInstant, Error>> grantFailure_ GUARDED_BY(mutex_);
  std::vector<KeptRun> keptRuns_ GUARDED_BY(mutex_);
  // Started with the first run kept; ends once `closing_` is set.
  std::thread keeper_ GUARDED_BY(mutex_);
  bool closing_ GUARDED_BY(mutex_) = false;
  // Set by announce; `announcedNew_` until the keeper has taken it up.
  bool announced_ GUARDED_BY(mutex_) = false;
  bool announcedNew_ GUARDED_BY(mutex_) = false;
  NodesChanged nodesChanged_ GUARDED_BY(mutex_);
  std::vector<std::string> nodes_ GUARDED_BY(mutex_);
  bool nodesRead_ GUARDED_BY(mutex_) = false;
  CondVar keeperWake_;
  // The activations told by expect whose leases are not granted yet, and
  // the thread that grants them, started by the first.
  std::set<ClaimInstant> expected_ GUARDED_BY(mutex_);
  // With `spread`: the tasks told due at each activation, until it is a
  // window past.
  std::map<ClaimInstant, std::set<std::string, std::less<>>> due_ GUARDED_BY(mutex_);
  std::thread ahead_ GUARDED_BY(mutex_);
  CondVar aheadWake_;
};

}  // namespace orbilet
