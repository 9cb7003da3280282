#include "cluster/cluster_client.h"

#include <algorithm>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "cluster/spread.h"

namespace orbilet {
namespace {

using std::chrono::milliseconds;

std::string millisecondsText(milliseconds span) { return std::to_string(span.count()) + " ms"; }

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : "; ") + text;
  return out;
}

// `bytes` random bytes in hex. Claims come from several threads at once:
// each thread draws from a generator of its own, seeded once from the
// system's random device (a device opened for every claim was the largest
// of a claim's own costs).
std::string randomHex(std::size_t bytes) {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes * 2);
  while (text.size() < bytes * 2) {
    std::uint64_t word = generator();
    for (int i = 0; i < 16 && text.size() < bytes * 2; ++i, word >>= 4) text += digits[word & 0xf];
  }
  return text;
}

// A lease serves the claims of a short while only (see heldLease).
std::chrono::seconds leaseReuse(std::chrono::seconds window) {
  return std::min<std::chrono::seconds>(window / 10, std::chrono::seconds(30));
}

// A lease granted ahead serves the claims of the rest of its while.
std::chrono::milliseconds leadOf(const ClusterSettings& settings) {
  return std::min<std::chrono::milliseconds>(settings.leaseLead, leaseReuse(settings.window) / 3);
}

// "http://host:2379/" and "http://host:2379" name the same member.
ClusterSettings withPlainEndpoints(ClusterSettings settings) {
  for (std::string& endpoint : settings.endpoints) {
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  }
  return settings;
}

}  // namespace

ClusterClient::ClusterClient(ClusterSettings settings, HttpPoster post, SteadyNow steadyNow, WallNow wallNow,
                             Pause pause)
    : settings_(withPlainEndpoints(std::move(settings))),
      post_(std::move(post)),
      steadyNow_(std::move(steadyNow)),
      wallNow_(std::move(wallNow)),
      pause_(pause ? std::move(pause) : Pause([](milliseconds span) { std::this_thread::sleep_for(span); })),
      instance_(randomHex(16)) {}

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
    MutexLock lock(mutex_);
    first = firstTried_;
  }
  std::vector<std::size_t> round;
  for (std::size_t i = 0; i < endpoints.size(); ++i) round.push_back((first + i) % endpoints.size());
  std::vector<std::string> failures;
  for (bool firstRound = true; !round.empty(); firstRound = false) {
    std::vector<std::size_t> timedOut;
    for (std::size_t i = 0; i < round.size(); ++i) {
      const std::size_t index = round[i];
      const std::string& endpoint = endpoints[index];
      const milliseconds left = std::chrono::duration_cast<milliseconds>(deadline - steadyNow_());
      if (left <= milliseconds(0)) {
        if (firstRound) {
          failures.push_back("no time left for " + endpoint + " within the claim's " +
                             millisecondsText(settings_.claimLimit));
        }
        return Error(joined(failures));
      }
      HttpRequest request;
      request.url = endpoint + std::string(path);
      request.body = body;
      if (!token.empty()) request.headers.emplace_back("Authorization", token);
      // No endpoint is left to try after the last one: it may take what the
      // claim has left, so that one slow member still decides.
      request.timeLimit = i + 1 == round.size() ? left : std::min(settings_.requestLimit, left);
      request.caFile = settings_.caFile;
      Expected<HttpResponse> response = post_(request);
      if (!response) {
        failures.push_back(response.error().text());
        if (response.error().kind() == ErrorKind::timedOut) timedOut.push_back(index);
        continue;
      }
      // A member without a leader, or one shutting down, answers 5xx; one
      // without its JSON gateway, or a proxy, answers what etcd would not.
      // Another member may still decide.
      if (anotherMemberMayAnswer(response->status, response->body)) {
        const Status read = readAnyAnswer(response->status, response->body);
        failures.push_back("POST " + request.url + ": " +
                           (read.ok() ? "HTTP " + std::to_string(response->status) : read.error().text()));
        continue;
      }
      MutexLock lock(mutex_);
      firstTried_ = index;
      return Answer{endpoint, std::move(*response)};
    }
    // A request cut by its time limit may have been done all the same, its
    // answer lost: asked again while time is left, it is answered (a claim's
    // transaction then finds its own key). A refused connection took no
    // request, and is not asked again.
    round = std::move(timedOut);
  }
  return Error(joined(failures));
}

Expected<std::string> ClusterClient::tokenOtherThan(const std::string& rejected, Deadline deadline) {
  auto held = [&]() -> std::optional<std::string> {
    MutexLock lock(mutex_);
    if (!token_.empty() && token_ != rejected) return token_;
    return std::nullopt;
  };
  if (std::optional<std::string> current = held()) return *current;
  // Each sign-in ends by its own deadline, so the wait here is bounded too.
  MutexLock signingIn(signInMutex_);
  // Another thread may have signed in meanwhile.
  if (std::optional<std::string> current = held()) return *current;
  Expected<Answer> answer = send(authenticatePath, authenticateBody(settings_.user, settings_.password), "", deadline);
  if (!answer) return answer.error();
  Expected<std::string> fresh = readToken(answer->response.status, answer->response.body);
  if (!fresh) {
    return Error("POST " + answer->endpoint + std::string(authenticatePath) + " as " + settings_.user + ": " +
                 fresh.error().text());
  }
  MutexLock lock(mutex_);
  token_ = *fresh;
  return fresh;
}

Status ClusterClient::signInAhead() {
  if (settings_.user.empty()) return Status::success();
  Expected<std::string> signedIn = tokenOtherThan("", steadyNow_() + settings_.claimLimit);
  if (!signedIn) return signedIn.error();
  return Status::success();
}

std::chrono::seconds ClusterClient::keySureLife() const { return settings_.window - leaseReuse(settings_.window); }

Expected<ClusterClient::Session> ClusterClient::session(Deadline deadline) {
  Session session;
  if (settings_.user.empty()) return session;
  Expected<std::string> current = tokenOtherThan("", deadline);
  if (!current) return current.error();
  session.token = std::move(*current);
  return session;
}

template <class T>
Expected<T> ClusterClient::exchange(Session& session, std::string_view path, const std::string& body, Deadline deadline,
                                    Expected<T> (*read)(int, std::string_view)) {
  for (;;) {
    Expected<Answer> answer = send(path, body, session.token, deadline);
    if (!answer) return answer.error();
    Expected<T> value = read(answer->response.status, answer->response.body);
    if (value) return value;
    if (value.error().kind() == ErrorKind::credentialsExpired && !settings_.user.empty() && !session.renewed) {
      session.renewed = true;
      Expected<std::string> fresh = tokenOtherThan(session.token, deadline);
      if (!fresh) return fresh.error();
      session.token = std::move(*fresh);
      continue;
    }
    return Error("POST " + answer->endpoint + std::string(path) + ": " + value.error().text(), value.error().kind());
  }
}

Expected<ClaimOutcome> ClusterClient::claim(std::string_view taskKey, ClaimInstant activation, std::string_view command,
                                            bool alone, RunHoldLost lost) {
  // An activation older than a key is sure to live may have run on another
  // machine whose key is gone: only the record of the last run can tell.
  const bool late = wallNow_() - activation > keySureLife();
  // A late run has no others to take turns with: each machine makes it up
  // when it can.
  if (!late) {
    if (const milliseconds hold = holdFor(taskKey, activation); hold > milliseconds(0)) pause_(hold);
  }
  return claimWith(taskKey, activation, command, alone, std::move(lost), late);
}

Expected<ClaimOutcome> ClusterClient::claimLate(std::string_view taskKey, ClaimInstant activation,
                                                std::string_view command, bool alone, RunHoldLost lost) {
  return claimWith(taskKey, activation, command, alone, std::move(lost), true);
}

Expected<std::int64_t> ClusterClient::leaseOf(Session& talk, ClaimInstant activation, std::optional<std::int64_t> gone,
                                              Deadline deadline, bool ahead) {
  if (std::optional<std::int64_t> held = heldLease(activation, gone)) return *held;
  std::uint64_t seen;
  {
    MutexLock lock(mutex_);
    seen = grantsTried_;
  }
  MutexLock granting(leaseMutex_);
  if (std::optional<std::int64_t> held = heldLease(activation, gone)) return *held;
  {
    MutexLock lock(mutex_);
    if (!ahead && grantsTried_ != seen && grantFailure_ && grantFailure_->first == activation) {
      return grantFailure_->second;
    }
  }
  // The lease's time to live may start as soon as the request is out: its
  // while counts from here.
  const std::chrono::steady_clock::time_point asked = steadyNow_();
  Expected<std::int64_t> granted =
      exchange(talk, leaseGrantPath, leaseGrantBody(settings_.window), deadline, readLeaseGrant);
  MutexLock lock(mutex_);
  if (!granted) {
    if (!ahead) {
      ++grantsTried_;
      grantFailure_.emplace(activation, granted.error());
    }
    return granted;
  }
  ++grantsTried_;
  grantFailure_.reset();
  leases_.push_back(HeldLease{activation, *granted, asked});
  return granted;
}

Status ClusterClient::leaseAhead(ClaimInstant activation) {
  const Deadline deadline = steadyNow_() + settings_.claimLimit;
  Expected<Session> started = session(deadline);
  if (!started) return started.error();
  Expected<std::int64_t> lease = leaseOf(*started, activation, std::nullopt, deadline, true);
  if (!lease) return lease.error();
  return Status::success();
}

void ClusterClient::expect(ClaimInstant activation, std::string_view taskKey) {
  MutexLock lock(mutex_);
  if (closing_) return;
  if (settings_.spread && !taskKey.empty()) {
    const ClaimInstant past = wallNow_() - settings_.window;
    while (!due_.empty() && due_.begin()->first < past) due_.erase(due_.begin());
    if (activation >= past) due_[activation].emplace(taskKey);
  }
  if (!expected_.insert(activation).second) return;
  if (*expected_.begin() == activation) aheadWake_.notifyAll();
  if (ahead_.joinable()) return;
  try {
    ahead_ = std::thread([this] { grantAhead(); });
  } catch (const std::system_error&) {
    // No lease ahead: the claims grant their own.
    expected_.clear();
  }
}

void ClusterClient::grantAhead() {
  const std::chrono::milliseconds lead = leadOf(settings_);
  MutexLock lock(mutex_);
  while (!closing_) {
    if (expected_.empty()) {
      aheadWake_.wait(mutex_, [this]() REQUIRES(mutex_) { return closing_ || !expected_.empty(); });
      continue;
    }
    const ClaimInstant next = *expected_.begin();
    const ClaimInstant now = wallNow_();
    if (next <= now) {
      // Its claims are made, or being made, with leases of their own.
      expected_.erase(expected_.begin());
      continue;
    }
    if (next - now > lead) {
      // Looked at again at least every second, so that a step of the wall
      // clock moves the grant with it; an earlier activation told wakes it.
      const auto wait = std::min<ClaimInstant::duration>(next - now - lead, std::chrono::seconds(1));
      aheadWake_.waitFor(mutex_, wait, [&]() REQUIRES(mutex_) {
        return closing_ || expected_.empty() || *expected_.begin() != next;
      });
      continue;
    }
    expected_.erase(expected_.begin());
    lock.unlock();
    // A failure leaves the claims to ask for their lease themselves.
    (void)leaseAhead(next);
    // The shares of the tasks due then, worked out now rather than by the
    // first claim at the boundary (thousands of digests for thousands of
    // tasks).
    if (settings_.spread) (void)holdFor({}, next);
    lock.lock();
  }
}

Expected<ClaimOutcome> ClusterClient::claimWith(std::string_view taskKey, ClaimInstant activation,
                                                std::string_view command, bool alone, RunHoldLost lost, bool late) {
  const Deadline deadline = steadyNow_() + settings_.claimLimit;
  Expected<Session> started = session(deadline);
  if (!started) return started.error();
  Session& talk = *started;
  // The running key of a task that runs alone, on a lease of its own: each
  // run's key goes with its run.
  std::optional<RunningHold> running;
  std::chrono::steady_clock::time_point runGranted;
  auto holdRunning = [&]() -> Status {
    if (!alone) return Status::success();
    runGranted = steadyNow_();
    Expected<std::int64_t> granted =
        exchange(talk, leaseGrantPath, leaseGrantBody(settings_.runLease), deadline, readLeaseGrant);
    if (!granted) return granted.error();
    running = RunningHold{runningKey(settings_.clusterName, taskKey),
                          runningValue(settings_.node, activation, instance_), *granted};
    return Status::success();
  };

  Expected<std::int64_t> lease = leaseOf(talk, activation, std::nullopt, deadline, false);
  if (!lease) return lease.error();
  if (Status held = holdRunning(); !held.ok()) return held.error();
  const std::string key = claimKey(settings_.clusterName, taskKey, activation);
  const std::string value = claimValue(settings_.node, command, wallNow_(), randomHex(16), instance_);
  const LastRunRecord last{lastRunKey(settings_.clusterName, taskKey),
                           lastRunValue(settings_.node, activation, instance_), lastRunBelow(activation)};
  auto txn = [&] {
    const RunningHold* hold = running ? &*running : nullptr;
    if (late) {
      return exchange(talk, txnPath, claimTxnBody(key, value, *lease, hold, last, ClaimForm::late), deadline,
                      readClaimAnswer);
    }
    Expected<ClaimAnswer> flat =
        exchange(talk, txnPath, claimTxnBody(key, value, *lease, hold, last, ClaimForm::recordOlder), deadline,
                 readRecordOlderAnswer);
    if (!flat || !flat->noneHeld) return flat;
    // The record was absent (the task's first claim) or not older.
    return exchange(talk, txnPath, claimTxnBody(key, value, *lease, hold, last, ClaimForm::recordIfAbsent), deadline,
                    readClaimAnswer);
  };
  Expected<ClaimAnswer> answer = txn();
  if (!answer && answer.error().kind() == ErrorKind::absent) {
    // A lease ended before its time (revoked by hand, or etcd restored from
    // a backup without it): new ones, once.
    lease = leaseOf(talk, activation, *lease, deadline, false);
    if (!lease) return lease.error();
    if (Status held = holdRunning(); !held.ok()) return held.error();
    answer = txn();
  }
  if (!answer) return answer.error();
  // This claim's own value: a first try went through on a member whose
  // answer was lost (a time limit cut it), and a later one found its key,
  // and the running key put with it.
  if (answer->created || answer->holderValue == value) {
    ClaimOutcome won;
    won.won = true;
    if (running) {
      won.runLease = running->lease;
      MutexLock lock(mutex_);
      keptRuns_.push_back(KeptRun{running->lease, std::move(lost), runGranted});
      if (Status started = startKeeper(); !started.ok()) {
        keptRuns_.pop_back();
        lock.unlock();
        return Error("no thread to keep the run's hold on the task alive: " + started.error().text());
      }
    }
    return won;
  }
  ClaimOutcome lostClaim;
  if (answer->lastRunValue) {
    lostClaim.holder = claimNode(*answer->lastRunValue);
    lostClaim.lastRun = recordedDue(*answer->lastRunValue);
  } else if (answer->runningValue) {
    lostClaim.running = true;
    lostClaim.holder = claimNode(*answer->runningValue);
    lostClaim.runningSince = recordedDue(*answer->runningValue);
  } else {
    lostClaim.holder = claimNode(answer->holderValue);
  }
  if (lostClaim.holder.empty()) lostClaim.holder = "an unknown node";
  // Only a claim's value tells a twin: a record of the last run may be this
  // node's own from before a restart.
  if (!answer->holderValue.empty() && lostClaim.holder == settings_.node &&
      claimInstance(answer->holderValue) != instance_) {
    MutexLock lock(mutex_);
    lostClaim.nodeNameShared = !std::exchange(nodeNameSharedTold_, true);
  }
  return lostClaim;
}

namespace {

Expected<bool> readRevoke(int status, std::string_view body) {
  Status read = readAnyAnswer(status, body);
  if (!read.ok()) return read.error();
  return true;
}

}  // namespace

Status ClusterClient::endRun(std::int64_t runLease) {
  {
    MutexLock lock(mutex_);
    // A hold already lost has nothing left to free, and was told.
    if (std::erase_if(keptRuns_, [&](const KeptRun& kept) { return kept.lease == runLease; }) == 0) {
      return Status::success();
    }
  }
  const Deadline deadline = steadyNow_() + settings_.claimLimit;
  Expected<Session> started = session(deadline);
  if (!started) return started.error();
  Expected<bool> revoked = exchange(*started, leaseRevokePath, leaseIdBody(runLease), deadline, readRevoke);
  if (!revoked && revoked.error().kind() != ErrorKind::absent) return revoked.error();
  return Status::success();
}

Status ClusterClient::startKeeper() {
  if (keeper_.joinable()) return Status::success();
  try {
    keeper_ = std::thread([this] { keepAlive(); });
  } catch (const std::system_error& error) {
    return Error(error.what());
  }
  return Status::success();
}

void ClusterClient::keepAlive() {
  // The keeper's own times are the real clock's, as its waits are.
  using Real = std::chrono::steady_clock;
  Real::time_point runsDue = Real::now() + settings_.keepAliveEvery;
  Real::time_point nodesDue = Real::now();
  MutexLock lock(mutex_);
  while (!closing_) {
    if (std::exchange(announcedNew_, false)) nodesDue = Real::now();
    const Real::time_point next = announced_ ? std::min(runsDue, nodesDue) : runsDue;
    if (keeperWake_.waitUntil(mutex_, next, [this]() REQUIRES(mutex_) { return closing_ || announcedNew_; })) {
      continue;
    }
    const bool nodes = announced_ && Real::now() >= nodesDue;
    const bool runs = Real::now() >= runsDue;
    lock.unlock();
    // A round that fails leaves the view as it was; the next may do better.
    if (nodes) {
      (void)refreshNodes();
      nodesDue = Real::now() + settings_.nodesEvery;
    }
    if (runs) {
      keepRunsAlive();
      runsDue = Real::now() + settings_.keepAliveEvery;
    }
    lock.lock();
  }
}

void ClusterClient::keepRunsAlive() {
  std::vector<std::int64_t> kept;
  {
    MutexLock lock(mutex_);
    for (const KeptRun& run : keptRuns_) kept.push_back(run.lease);
  }
  for (const std::int64_t lease : kept) {
    const std::chrono::steady_clock::time_point sent = steadyNow_();
    const Deadline deadline = sent + settings_.claimLimit;
    Expected<Session> talk = session(deadline);
    Expected<std::int64_t> left = talk
                                      ? exchange(*talk, leaseKeepAlivePath, leaseIdBody(lease), deadline, readKeepAlive)
                                      : Expected<std::int64_t>(talk.error());
    RunHoldLost tell;
    std::optional<Error> why;
    {
      MutexLock hold(mutex_);
      auto run = std::find_if(keptRuns_.begin(), keptRuns_.end(), [&](const KeptRun& k) { return k.lease == lease; });
      if (run == keptRuns_.end()) continue;  // ended meanwhile
      if (left && *left > 0) {
        run->heard = sent;
      } else if (left) {
        why = Error("etcd no longer has the lease of its running key");
      } else if (steadyNow_() - run->heard >= settings_.runLease) {
        why = Error("etcd has not heard from this machine for " + std::to_string(settings_.runLease.count()) +
                    " s: " + left.error().text());
      }
      if (why) {
        tell = std::move(run->lost);
        keptRuns_.erase(run);
      }
    }
    if (why && tell) tell(*why);
  }
}

Status ClusterClient::announce(NodesChanged changed) {
  if (!settings_.spread) return Status::success();
  {
    MutexLock lock(mutex_);
    if (announced_) return Status::success();
    if (Status started = startKeeper(); !started.ok()) {
      return Error("no thread to keep this node's announcement alive: " + started.error().text());
    }
    announced_ = true;
    announcedNew_ = true;
    nodesChanged_ = std::move(changed);
  }
  keeperWake_.notifyAll();
  return Status::success();
}

namespace {

Expected<bool> readPut(int status, std::string_view body) {
  Status read = readAnyAnswer(status, body);
  if (!read.ok()) return read.error();
  return true;
}

Expected<std::string> readBody(int status, std::string_view body) {
  Status read = readAnyAnswer(status, body);
  if (!read.ok()) return read.error();
  return std::string(body);
}

}  // namespace

Status ClusterClient::refreshNodes() {
  MutexLock refreshing(nodesMutex_);
  const Deadline deadline = steadyNow_() + settings_.claimLimit;
  Expected<Session> started = session(deadline);
  if (!started) return started.error();
  Session& talk = *started;
  const std::string key = nodeKey(settings_.clusterName, settings_.node);
  // A new lease with the key on it; a lease that ended between the two is
  // granted again, once.
  auto putAnew = [&]() REQUIRES(nodesMutex_) -> Status {
    for (int tries = 0;; ++tries) {
      Expected<std::int64_t> granted =
          exchange(talk, leaseGrantPath, leaseGrantBody(settings_.nodeLease), deadline, readLeaseGrant);
      if (!granted) return granted.error();
      nodeLease_ = *granted;
      Expected<bool> put =
          exchange(talk, putPath, putBody(key, nodeValue(settings_.node, instance_), *granted), deadline, readPut);
      if (put) return Status::success();
      nodeLease_ = 0;
      if (put.error().kind() != ErrorKind::absent || tries > 0) return put.error();
    }
  };
  bool putNow = nodeLease_ == 0;
  if (!putNow) {
    Expected<std::int64_t> left = exchange(talk, leaseKeepAlivePath, leaseIdBody(nodeLease_), deadline, readKeepAlive);
    if (!left) return left.error();
    putNow = *left == 0;
  }
  if (putNow) {
    if (Status put = putAnew(); !put.ok()) return put;
  }
  const std::string prefix = nodesPrefix(settings_.clusterName);
  Expected<std::string> answer = exchange(talk, rangePath, prefixRangeBody(prefix), deadline, readBody);
  if (!answer) return answer.error();
  Expected<std::vector<std::string>> names = readNodeNames(200, *answer, prefix);
  if (!names) return names.error();
  // The key went while the lease lives on (deleted by hand, or put by a
  // twin of the same node name on a lease that ended since): put again.
  if (!std::binary_search(names->begin(), names->end(), settings_.node)) {
    if (Status put = putAnew(); !put.ok()) return put;
    names->insert(std::lower_bound(names->begin(), names->end(), settings_.node), settings_.node);
  }
  NodesChanged tell;
  {
    MutexLock lock(mutex_);
    if (!nodesRead_ || nodes_ != *names) tell = nodesChanged_;
    nodesRead_ = true;
    nodes_ = *names;
  }
  if (tell) tell(*names);
  return Status::success();
}

std::vector<std::string> ClusterClient::liveNodes() {
  MutexLock lock(mutex_);
  return nodes_;
}

std::chrono::milliseconds ClusterClient::holdFor(std::string_view taskKey, ClaimInstant activation) {
  MutexLock spreading(spreadMutex_);
  std::vector<std::string> due;
  {
    MutexLock lock(mutex_);
    if (!settings_.spread || !announced_ || nodes_.empty()) return milliseconds(0);
    const auto told = due_.find(activation);
    const std::size_t count = told == due_.end() ? 0 : told->second.size();
    if (!firsts_ || firsts_->activation != activation || firsts_->nodes != nodes_ || firsts_->told != count) {
      firsts_ = Firsts{activation, nodes_, count, {}};
      if (count != 0) due.assign(told->second.begin(), told->second.end());
    }
  }
  if (!due.empty()) {
    const std::vector<std::string> first = firstNodes(due, activation, firsts_->nodes);
    for (std::size_t i = 0; i < due.size(); ++i) {
      const std::vector<std::string> order = claimOrder(rankNodes(due[i], activation, firsts_->nodes), first[i]);
      firsts_->hold.emplace(std::move(due[i]), holdBeforeClaim(order, settings_.node, settings_.holdPerRank));
    }
  }
  if (taskKey.empty()) return milliseconds(0);
  if (const auto held = firsts_->hold.find(std::string(taskKey)); held != firsts_->hold.end()) return held->second;
  // A task not told due then: its ranking alone.
  return holdBeforeClaim(rankNodes(taskKey, activation, firsts_->nodes), settings_.node, settings_.holdPerRank);
}

ClusterClient::~ClusterClient() {
  std::thread keeper;
  std::thread ahead;
  {
    MutexLock lock(mutex_);
    closing_ = true;
    keeper = std::move(keeper_);
    ahead = std::move(ahead_);
  }
  keeperWake_.notifyAll();
  aheadWake_.notifyAll();
  if (keeper.joinable()) keeper.join();
  if (ahead.joinable()) ahead.join();
}

std::optional<std::int64_t> ClusterClient::heldLease(ClaimInstant activation, std::optional<std::int64_t> gone) {
  // A key put on a lease lives to the end of the lease, not for a window
  // from its claim: a lease serves the claims of a short while only.
  const std::chrono::steady_clock::duration reuse = leaseReuse(settings_.window);
  const std::chrono::steady_clock::time_point now = steadyNow_();
  auto spent = [&](const HeldLease& held) { return now - held.granted >= reuse; };
  MutexLock lock(mutex_);
  // Leases are kept in the order they were asked for, the oldest first.
  leases_.erase(leases_.begin(), std::find_if_not(leases_.begin(), leases_.end(), spent));
  if (gone) std::erase_if(leases_, [&](const HeldLease& held) { return held.id == *gone; });
  // The newest first: a claim's lease is most often the one granted last.
  for (auto held = leases_.rbegin(); held != leases_.rend(); ++held) {
    if (held->activation == activation && !spent(*held)) return held->id;
  }
  return std::nullopt;
}

}  // namespace orbilet
