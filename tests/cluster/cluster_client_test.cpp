// The cluster client against a fake poster: an etcd kept in memory that reads
// the gateway's request bodies and answers as etcd 3.4 does (the answers'
// shapes are the ones claim_test reads), behind endpoints that can refuse,
// stay silent until the time limit, have no leader, answer what etcd would
// not, or answer transactions late. The time is the fake's own: a silent
// endpoint moves it on by the request's limit.

#include "cluster/cluster_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "cluster/base64.h"

namespace orbilet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

enum class Member {
  up,
  refuses,
  silent,    // never answers: the request runs to its limit
  noLeader,  // answers 503
  lost,      // does the request, then its answer is lost at the limit
  garbage,   // answers 200 with a page that is not JSON
  canned,    // answers FakeEtcd::canned's answer for it
  slowTxn,   // does a transaction, and answers it after FakeEtcd::txnDelay
};

class FakeEtcd {
 public:
  std::map<std::string, Member> members;
  // Sign-in: users and passwords; empty when the cluster needs none.
  std::map<std::string, std::string> users;
  // Every token given so far stops working.
  void expireTokens() {
    std::lock_guard lock(mutex_);
    tokens_.clear();
  }
  // Tokens stop working as soon as they are given.
  bool tokensDieAtOnce = false;
  // Leases, likewise.
  bool leasesEndAtOnce = false;
  // The answers of the `canned` members.
  std::map<std::string, HttpResponse> canned;
  // How long a `slowTxn` member takes to answer a transaction.
  std::chrono::milliseconds txnDelay{3000};

  // What was sent: "<url> [<Authorization>]" and the limit of each request.
  std::vector<std::string> sent;
  std::vector<std::chrono::milliseconds> limits;
  std::map<std::string, std::string> keys;       // key -> value
  std::map<std::string, std::int64_t> keyLease;  // key -> lease
  std::map<std::int64_t, std::int64_t> leases;   // lease -> TTL
  int signIns = 0;
  int keepAlives = 0;
  int puts = 0;
  Clock::time_point now = Clock::time_point() + 1000h;

  HttpPoster poster() {
    return [this](const HttpRequest& request) { return post(request); };
  }
  ClusterClient::SteadyNow clock() {
    return [this] {
      std::lock_guard lock(mutex_);
      return now;
    };
  }

  // A lease ends, and its keys go with it, as when its TTL runs out.
  void endLease(std::int64_t id) {
    std::lock_guard lock(mutex_);
    leases.erase(id);
    forgetKeysOfGoneLeases();
  }
  // For a test that changes a member while the client's own thread posts.
  void setMember(const std::string& endpoint, Member member) {
    std::lock_guard lock(mutex_);
    members[endpoint] = member;
  }
  int keepAlivesSent() {
    std::lock_guard lock(mutex_);
    return keepAlives;
  }
  std::int64_t leaseOfKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = keyLease.find(key);
    return found == keyLease.end() ? 0 : found->second;
  }
  // A key goes, as when deleted by hand.
  void deleteKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    keys.erase(key);
    keyLease.erase(key);
  }
  // The fake's time moves on, as a pause would move it.
  void advance(Clock::duration span) {
    std::lock_guard lock(mutex_);
    now += span;
  }

  Expected<HttpResponse> post(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    std::string token;
    for (const auto& [name, value] : request.headers) {
      if (name == "Authorization") token = value;
    }
    sent.push_back(request.url + (token.empty() ? "" : " [" + token + "]"));
    limits.push_back(request.timeLimit);
    const std::size_t pathStart = request.url.find("/v3/");
    const std::string endpoint = request.url.substr(0, pathStart);
    const std::string path = request.url.substr(pathStart);
    switch (members.at(endpoint)) {
      case Member::refuses:
        return Error("POST " + request.url + ": Couldn't connect to server");
      case Member::silent:
        now += request.timeLimit;
        return Error("POST " + request.url + ": Timeout was reached", ErrorKind::timedOut);
      case Member::noLeader:
        return HttpResponse{503, R"({"error":"etcdserver: no leader","message":"etcdserver: no leader","code":14})"};
      case Member::garbage:
        return HttpResponse{200, "<html>proxy</html>"};
      case Member::lost:
        (void)answer(path, request.body, token);
        now += request.timeLimit;
        return Error("POST " + request.url + ": Timeout was reached", ErrorKind::timedOut);
      case Member::canned:
        return canned.at(endpoint);
      case Member::slowTxn:
        if (path == "/v3/kv/txn") {
          HttpResponse late = answer(path, request.body, token);
          if (request.timeLimit < txnDelay) {
            now += request.timeLimit;
            return Error("POST " + request.url + ": Timeout was reached", ErrorKind::timedOut);
          }
          now += txnDelay;
          return late;
        }
        break;
      case Member::up:
        break;
    }
    return answer(path, request.body, token);
  }

 private:
  void forgetKeysOfGoneLeases() {
    std::erase_if(keys, [&](const auto& kv) {
      auto lease = keyLease.find(kv.first);
      return lease != keyLease.end() && !leases.contains(lease->second);
    });
  }

  // A transaction, as etcd does it, on the keys before it: the success
  // branch when every compare holds, else the failure branch; each request
  // in turn, transactions within it likewise. The puts are collected, to be
  // made once the whole has been read. Its answer, as the gateway gives it.
  Json transaction(const Json& txn, std::vector<std::pair<std::string, Json>>& puts) {
    bool holds = true;
    for (const Json& compare : txn.at("compare")) {
      const std::string key = *base64Decode(compare.at("key").get<std::string>());
      const std::string target = compare.at("target");
      if (target == "CREATE") {
        EXPECT_EQ(compare.at("create_revision"), "0");
        holds = holds && !keys.contains(key);
      } else {
        EXPECT_EQ(target, "VALUE");
        EXPECT_EQ(compare.at("result"), "LESS");
        // A key that is not there fails every compare but one of its
        // create_revision.
        holds = holds && keys.contains(key) && keys[key] < *base64Decode(compare.at("value").get<std::string>());
      }
    }
    Json responses = Json::array();
    for (const Json& request : txn.value(holds ? "success" : "failure", Json::array())) {
      if (request.contains("request_put")) {
        const Json& put = request.at("request_put");
        puts.emplace_back(*base64Decode(put.at("key").get<std::string>()), put);
        responses.push_back(Json{{"response_put", Json{{"header", Json::object()}}}});
      } else if (request.contains("request_range")) {
        const std::string key = *base64Decode(request.at("request_range").at("key").get<std::string>());
        Json range = Json{{"header", Json::object()}};
        if (keys.contains(key)) {
          Json kv{{"key", base64Encode(key)}, {"create_revision", "2"}};
          if (!keys[key].empty()) kv["value"] = base64Encode(keys[key]);
          range["kvs"] = Json::array({kv});
          range["count"] = "1";
        }
        responses.push_back(Json{{"response_range", range}});
      } else {
        responses.push_back(Json{{"response_txn", transaction(request.at("request_txn"), puts)}});
      }
    }
    Json answer{{"header", Json::object()}, {"responses", responses}};
    if (holds) answer["succeeded"] = true;
    return answer;
  }

  HttpResponse answer(const std::string& path, const std::string& body, const std::string& token) {
    const Json in = Json::parse(body);
    if (path == "/v3/auth/authenticate") {
      auto user = users.find(in.at("name").get<std::string>());
      if (user == users.end() || user->second != in.at("password").get<std::string>()) {
        return {400, R"({"error":"etcdserver: authentication failed, invalid user ID or password","code":3})"};
      }
      ++signIns;
      const std::string fresh = "tok" + std::to_string(signIns);
      if (!tokensDieAtOnce) tokens_.insert(fresh);
      return {200, Json{{"header", Json::object()}, {"token", fresh}}.dump()};
    }
    if (!users.empty()) {
      if (token.empty()) return {400, R"({"error":"etcdserver: user name is empty","code":3})"};
      if (!tokens_.contains(token)) return {401, R"({"error":"etcdserver: invalid auth token","code":16})"};
    }
    if (path == "/v3/lease/grant") {
      const std::int64_t id = 7000 + ++granted_;
      const std::int64_t ttl = in.at("TTL").get<std::int64_t>();
      if (!leasesEndAtOnce) leases[id] = ttl;
      return {200, Json{{"ID", std::to_string(id)}, {"TTL", std::to_string(ttl)}}.dump()};
    }
    if (path == "/v3/kv/txn") {
      std::vector<std::pair<std::string, Json>> puts;
      Json answer = transaction(in, puts);
      for (const auto& [key, put] : puts) {
        if (put.contains("lease") && !leases.contains(std::stoll(put.at("lease").get<std::string>()))) {
          return {404, R"({"error":"etcdserver: requested lease not found","code":5})"};
        }
      }
      for (const auto& [key, put] : puts) {
        keys[key] = *base64Decode(put.at("value").get<std::string>());
        if (put.contains("lease")) {
          keyLease[key] = std::stoll(put.at("lease").get<std::string>());
        } else {
          keyLease.erase(key);
        }
      }
      return {200, answer.dump()};
    }
    if (path == "/v3/lease/keepalive") {
      const std::string id = in.at("ID").get<std::string>();
      ++keepAlives;
      Json result{{"ID", id}};
      if (leases.contains(std::stoll(id))) result["TTL"] = std::to_string(leases[std::stoll(id)]);
      return {200, Json{{"result", result}}.dump()};
    }
    if (path == "/v3/kv/put") {
      const std::string key = *base64Decode(in.at("key").get<std::string>());
      if (in.contains("lease") && !leases.contains(std::stoll(in.at("lease").get<std::string>()))) {
        return {404, R"({"error":"etcdserver: requested lease not found","code":5})"};
      }
      ++puts;
      keys[key] = *base64Decode(in.at("value").get<std::string>());
      if (in.contains("lease")) {
        keyLease[key] = std::stoll(in.at("lease").get<std::string>());
      } else {
        keyLease.erase(key);
      }
      return {200, R"({"header":{"revision":"7"}})"};
    }
    if (path == "/v3/kv/range") {
      // The keys from `key` up to `range_end`, or the one key without it.
      const std::string from = *base64Decode(in.at("key").get<std::string>());
      const std::string to = in.contains("range_end") ? *base64Decode(in.at("range_end").get<std::string>()) : "";
      Json kvs = Json::array();
      for (const auto& [name, value] : keys) {
        if (to.empty() ? name != from : name < from || name >= to) continue;
        Json kv{{"key", base64Encode(name)}, {"create_revision", "3"}};
        if (!in.value("keys_only", false) && !value.empty()) kv["value"] = base64Encode(value);
        kvs.push_back(kv);
      }
      Json range{{"header", Json::object()}};
      if (!kvs.empty()) {
        range["kvs"] = kvs;
        range["count"] = std::to_string(kvs.size());
      }
      return {200, range.dump()};
    }
    if (path == "/v3/lease/revoke") {
      if (leases.erase(std::stoll(in.at("ID").get<std::string>())) == 0) {
        return {404, R"({"error":"etcdserver: requested lease not found","code":5})"};
      }
      forgetKeysOfGoneLeases();
      return {200, "{}"};
    }
    return {404, "404 page not found"};
  }

  std::mutex mutex_;
  std::set<std::string> tokens_;
  std::int64_t granted_ = 0;
};

const ClaimInstant tenOClock = ClaimInstant(1797415200s);
const ClaimInstant claimedAt = ClaimInstant(1797415201s + 250ms);
const std::string key = "orbilet/prod/k1/2026-12-16T10:00:00Z";

// The records of runs of these tasks a day before, as a fleet that ran them
// before holds: a claim of one of them on time is then its flat transaction
// alone, where a task's first claim takes two (see
// TheFirstClaimOfATaskWritesItsRecord).
void ranBefore(FakeEtcd& etcd, std::initializer_list<const char*> tasks) {
  for (const char* task : tasks) {
    etcd.keys[lastRunKey("prod", task)] = lastRunValue("earlier", tenOClock - 24h, "earlier");
  }
}

ClusterSettings settingsFor(std::vector<std::string> endpoints, std::string node) {
  ClusterSettings settings;
  settings.endpoints = std::move(endpoints);
  settings.clusterName = "prod";
  settings.node = std::move(node);
  settings.requestLimit = 2000ms;
  settings.claimLimit = 5000ms;
  return settings;
}

// The settings of a node that signs in as "ops", the user a fake etcd with
// sign-in knows.
ClusterSettings signingIn(ClusterSettings settings) {
  settings.user = "ops";
  settings.password = "pw";
  return settings;
}

ClusterClient clientOf(FakeEtcd& etcd, ClusterSettings settings) {
  return ClusterClient(std::move(settings), etcd.poster(), etcd.clock(), [] { return claimedAt; });
}

std::string outcomeText(const Expected<ClaimOutcome>& outcome) {
  if (!outcome) return "error: " + outcome.error().text();
  if (outcome->won) return "won";
  return "lost to " + outcome->holder + (outcome->nodeNameShared ? ", a twin" : "");
}

bool isHex(const Json& text, std::size_t digits) {
  return text.is_string() && text.get<std::string>().size() == digits &&
         text.get<std::string>().find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A claim on time is one flat transaction when the task's record is there
// and older; its first claim, or one that finds the record ahead of it, is
// sent again, decided by its keys alone: won, and the record left as it is
// unless absent. A claim lost to a holder takes one transaction.
TEST(ClusterClient, TheFirstClaimOfATaskWritesItsRecord) {
  FakeEtcd etcd;
  etcd.members = {{"http://a:1", Member::up}};
  ClusterClient east = clientOf(etcd, settingsFor({"http://a:1"}, "east"));
  ClusterClient west = clientOf(etcd, settingsFor({"http://a:1"}, "west"));
  const std::string record = lastRunKey("prod", "k1");
  auto txns = [&] { return std::count(etcd.sent.begin(), etcd.sent.end(), "http://a:1/v3/kv/txn"); };
  struct Step {
    ClusterClient* client;
    ClaimInstant activation;
    std::string outcome;
    long transactions;
    ClaimInstant recorded;
  };
  const ClaimInstant dayLater = tenOClock + 24h;
  const std::vector<Step> steps = {
      {&east, tenOClock, "won", 2, tenOClock},                // no record yet
      {&west, tenOClock, "lost to east", 1, tenOClock},       // the key held
      {&west, tenOClock + 1min, "won", 1, tenOClock + 1min},  // flat
      {&east, tenOClock + 2min, "won", 1, tenOClock + 2min},  // flat
  };
  for (const Step& step : steps) {
    etcd.sent.clear();
    EXPECT_EQ(outcomeText(step.client->claim("k1", step.activation, "x")), step.outcome);
    EXPECT_EQ(txns(), step.transactions) << step.outcome;
    EXPECT_EQ(recordedDue(etcd.keys.at(record)), step.recorded);
  }
  // A record ahead of the activation (a clock that ran a day ahead): the
  // claim is still won, in two transactions, and the record stays.
  etcd.keys[record] = lastRunValue("ahead", dayLater, "ahead");
  etcd.sent.clear();
  EXPECT_EQ(outcomeText(east.claim("k1", tenOClock + 3min, "x")), "won");
  EXPECT_EQ(txns(), 2);
  EXPECT_EQ(recordedDue(etcd.keys.at(record)), dayLater);
}

TEST(ClusterClient, FirstClaimWinsTheOthersSeeItsHolder) {
  FakeEtcd etcd;
  ranBefore(etcd, {"k1", "k2", "k3", "k4", "k5", "k6"});
  etcd.members = {{"http://a:2379", Member::up}};
  ClusterSettings settings = settingsFor({"http://a:2379/"}, "east-1");
  settings.window = 90s;
  ClusterClient east = clientOf(etcd, settings);
  ClusterClient west = clientOf(etcd, settingsFor({"http://a:2379"}, "west-1"));

  EXPECT_EQ(outcomeText(east.claim("k1", tenOClock, "echo hi")), "won");
  EXPECT_EQ(outcomeText(west.claim("k1", tenOClock, "echo hi")), "lost to east-1");
  EXPECT_EQ(outcomeText(west.claim("k1", tenOClock + 60s, "echo hi")), "won");

  Json value = Json::parse(etcd.keys.at(key));
  // 128 bits of its own for the claim, and for the client that made it.
  EXPECT_TRUE(isHex(value["claim"], 32)) << value;
  EXPECT_TRUE(isHex(value["instance"], 32)) << value;
  const Json next = Json::parse(etcd.keys.at(claimKey("prod", "k1", tenOClock + 60s)));
  EXPECT_NE(next["claim"], value["claim"]);
  value.erase("claim");
  value.erase("instance");
  EXPECT_EQ(value, (Json{{"node", "east-1"}, {"command", "echo hi"}, {"time", "2026-12-16T10:00:01.250Z"}}));
  // A lease of the window's length for each node's claims of an activation.
  EXPECT_EQ(etcd.leases, (std::map<std::int64_t, std::int64_t>{{7001, 90}, {7002, 600}, {7003, 600}}));
  EXPECT_EQ(etcd.keyLease.at(key), 7001);
  EXPECT_EQ(etcd.sent, (std::vector<std::string>{"http://a:2379/v3/lease/grant", "http://a:2379/v3/kv/txn",
                                                 "http://a:2379/v3/lease/grant", "http://a:2379/v3/kv/txn",
                                                 "http://a:2379/v3/lease/grant", "http://a:2379/v3/kv/txn"}));
}

// The claims a node makes of one activation share one lease, granted by the
// first; a lease serves for a short while only, and one that etcd no longer
// has is replaced.
TEST(ClusterClient, ClaimsOfOneActivationShareALease) {
  FakeEtcd etcd;
  ranBefore(etcd, {"k1", "k2", "k3", "k4", "k5", "k6"});
  etcd.members = {{"http://a:1", Member::up}};
  ClusterClient client = clientOf(etcd, settingsFor({"http://a:1"}, "n"));
  auto keyOf = [](const std::string& task, ClaimInstant at) { return claimKey("prod", task, at); };

  EXPECT_EQ(outcomeText(client.claim("k1", tenOClock, "x")), "won");
  EXPECT_EQ(outcomeText(client.claim("k2", tenOClock, "y")), "won");
  EXPECT_EQ(outcomeText(client.claim("k1", tenOClock + 60s, "x")), "won");
  EXPECT_EQ(etcd.keyLease.at(keyOf("k1", tenOClock)), 7001);
  EXPECT_EQ(etcd.keyLease.at(keyOf("k2", tenOClock)), 7001);
  EXPECT_EQ(etcd.keyLease.at(keyOf("k1", tenOClock + 60s)), 7002);

  // A tenth of the window later, at most 30 s, a claim of the same
  // activation gets a lease of its own, so that its key lives its window.
  etcd.now += 29s;
  EXPECT_EQ(outcomeText(client.claim("k3", tenOClock, "z")), "won");
  EXPECT_EQ(etcd.keyLease.at(keyOf("k3", tenOClock)), 7001);
  etcd.now += 1s;
  EXPECT_EQ(outcomeText(client.claim("k4", tenOClock, "z")), "won");
  EXPECT_EQ(etcd.keyLease.at(keyOf("k4", tenOClock)), 7003);

  // The lease was revoked behind the client's back: one new grant.
  etcd.leases.erase(7003);
  etcd.sent.clear();
  EXPECT_EQ(outcomeText(client.claim("k5", tenOClock, "z")), "won");
  EXPECT_EQ(etcd.keyLease.at(keyOf("k5", tenOClock)), 7004);
  EXPECT_EQ(etcd.sent,
            (std::vector<std::string>{"http://a:1/v3/kv/txn", "http://a:1/v3/lease/grant", "http://a:1/v3/kv/txn"}));
  // Twice in a row is an error.
  etcd.leasesEndAtOnce = true;
  etcd.leases.clear();
  EXPECT_EQ(outcomeText(client.claim("k6", tenOClock, "z")),
            "error: POST http://a:1/v3/kv/txn: HTTP 404: etcdserver: requested lease not found");
}

// A lease granted ahead of its activation makes each claim at the boundary
// its transaction alone. Its while counts from before its grant was asked
// for, so that a key put on it still lives the key's sure life; one that
// etcd no longer has is taken again, once.
TEST(ClusterClient, ALeaseGrantedAheadLeavesEachClaimItsTransaction) {
  FakeEtcd etcd;
  ranBefore(etcd, {"k1", "k2", "k3", "k4", "k5", "k6"});
  etcd.members = {{"http://a:1", Member::up}};
  ClusterClient client(
      settingsFor({"http://a:1"}, "n"),
      [&](const HttpRequest& request) {
        Expected<HttpResponse> answer = etcd.post(request);
        // A grant answered 2 s after it was asked.
        if (request.url.ends_with("/lease/grant")) etcd.now += 2s;
        return answer;
      },
      etcd.clock(), [] { return claimedAt; });
  ASSERT_TRUE(client.leaseAhead(tenOClock).ok());
  // Held already: nothing asked.
  ASSERT_TRUE(client.leaseAhead(tenOClock).ok());
  EXPECT_EQ(etcd.sent, (std::vector<std::string>{"http://a:1/v3/lease/grant"}));
  etcd.sent.clear();
  EXPECT_EQ(outcomeText(client.claim("k1", tenOClock, "x")), "won");
  EXPECT_EQ(outcomeText(client.claim("k2", tenOClock, "y")), "won");
  EXPECT_EQ(etcd.sent, (std::vector<std::string>{"http://a:1/v3/kv/txn", "http://a:1/v3/kv/txn"}));
  EXPECT_EQ(etcd.keyLease.at(claimKey("prod", "k2", tenOClock)), 7001);
  EXPECT_EQ(client.keySureLife(), 570s);

  // 30 s after the grant was asked, 28 s after its answer: a lease of its
  // own for the next claim, so that its key lives 570 s.
  etcd.now += 28s;
  EXPECT_EQ(outcomeText(client.claim("k3", tenOClock, "z")), "won");
  EXPECT_EQ(etcd.keyLease.at(claimKey("prod", "k3", tenOClock)), 7002);

  // Granted ahead, then gone before the boundary: the claim takes another.
  ASSERT_TRUE(client.leaseAhead(tenOClock + 60s).ok());
  etcd.endLease(7003);
  etcd.sent.clear();
  EXPECT_EQ(outcomeText(client.claim("k1", tenOClock + 60s, "x")), "won");
  EXPECT_EQ(etcd.keyLease.at(claimKey("prod", "k1", tenOClock + 60s)), 7004);
  EXPECT_EQ(etcd.sent,
            (std::vector<std::string>{"http://a:1/v3/kv/txn", "http://a:1/v3/lease/grant", "http://a:1/v3/kv/txn"}));

  // A grant ahead that fails is said, and leaves the claims to grant their
  // own.
  etcd.setMember("http://a:1", Member::refuses);
  EXPECT_EQ(client.leaseAhead(tenOClock + 120s).error().text(),
            "POST http://a:1/v3/lease/grant: Couldn't connect to server");
  etcd.setMember("http://a:1", Member::up);
  EXPECT_EQ(outcomeText(client.claim("k1", tenOClock + 120s, "x")), "won");
}

// The activations told by expect get their lease leaseLead before them, on
// the client's thread, once however often told; one already past gets none.
TEST(ClusterClient, ExpectedActivationsGetTheirLeaseAhead) {
  FakeEtcd etcd;
  ranBefore(etcd, {"k1", "k2", "k3", "k4", "k5", "k6"});
  etcd.members = {{"http://a:1", Member::up}};
  std::mutex mutex;
  std::condition_variable granted;
  int grants = 0;
  std::atomic<ClaimInstant::rep> wall{(tenOClock - 2s).time_since_epoch().count()};
  ClusterClient client(
      settingsFor({"http://a:1"}, "n"),
      [&](const HttpRequest& request) {
        Expected<HttpResponse> answer = etcd.post(request);
        if (request.url.ends_with("/lease/grant")) {
          std::lock_guard lock(mutex);
          ++grants;
          granted.notify_all();
        }
        return answer;
      },
      etcd.clock(), [&] { return ClaimInstant(ClaimInstant::duration(wall.load())); });
  auto grantsReach = [&](int count) {
    std::unique_lock lock(mutex);
    return granted.wait_for(lock, 10s, [&] { return grants >= count; });
  };
  client.expect(tenOClock - 60s);
  client.expect(tenOClock);
  client.expect(tenOClock);
  ASSERT_TRUE(grantsReach(1));
  client.expect(tenOClock);
  // The next activation, 62 s away: nothing until 3 s before it.
  client.expect(tenOClock + 60s);
  etcd.sent.clear();
  EXPECT_EQ(outcomeText(client.claim("k1", tenOClock, "x")), "won");
  EXPECT_EQ(etcd.sent, (std::vector<std::string>{"http://a:1/v3/kv/txn"}));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(grants, 1);
  }
  // The wall clock moves on, and the thread looks again within a second.
  wall = (tenOClock + 58s).time_since_epoch().count();
  ASSERT_TRUE(grantsReach(2));
  etcd.sent.clear();
  EXPECT_EQ(outcomeText(client.claim("k1", tenOClock + 60s, "x")), "won");
  EXPECT_EQ(etcd.sent, (std::vector<std::string>{"http://a:1/v3/kv/txn"}));
  EXPECT_EQ(etcd.keyLease.at(claimKey("prod", "k1", tenOClock)), 7001);
}

TEST(ClusterClient, AClaimNotWrittenByAnotherNodeIsHeldByAnUnknownOne) {
  FakeEtcd etcd;
  etcd.members = {{"http://a:2379", Member::up}};
  for (const char* value : {"", "held by hand", R"({"owner":"x"})"}) {
    etcd.keys[key] = value;
    EXPECT_EQ(outcomeText(clientOf(etcd, settingsFor({"http://a:2379"}, "n")).claim("k1", tenOClock, "x")),
              "lost to an unknown node")
        << value;
  }
}

TEST(ClusterClient, EndpointsThatDoNotAnswerArePassedOver) {
  FakeEtcd etcd;
  ranBefore(etcd, {"k1", "k2", "k3", "k4", "k5", "k6"});
  etcd.members = {{"http://a:1", Member::refuses},
                  {"http://b:2", Member::silent},
                  {"http://c:3", Member::noLeader},
                  {"http://d:4", Member::up}};
  ClusterClient client = clientOf(etcd, settingsFor({"http://a:1", "http://b:2", "http://c:3", "http://d:4"}, "n"));
  EXPECT_EQ(outcomeText(client.claim("k1", tenOClock, "x")), "won");
  // The next request starts at the member that answered.
  EXPECT_EQ(etcd.sent, (std::vector<std::string>{"http://a:1/v3/lease/grant", "http://b:2/v3/lease/grant",
                                                 "http://c:3/v3/lease/grant", "http://d:4/v3/lease/grant",
                                                 "http://d:4/v3/kv/txn"}));
  // The silent one took its whole limit of the claim's 5 s; the last of the
  // round had all that was left.
  EXPECT_EQ(etcd.limits, (std::vector<std::chrono::milliseconds>{2000ms, 2000ms, 2000ms, 3000ms, 2000ms}));

  // From then on, that member comes first, and when it fails the others are
  // tried after it in their order.
  etcd.members["http://d:4"] = Member::refuses;
  etcd.members["http://a:1"] = Member::up;
  etcd.sent.clear();
  EXPECT_EQ(outcomeText(client.claim("k1", tenOClock + 60s, "x")), "won");
  EXPECT_EQ(etcd.sent, (std::vector<std::string>{"http://d:4/v3/lease/grant", "http://a:1/v3/lease/grant",
                                                 "http://a:1/v3/kv/txn"}));
}

TEST(ClusterClient, ErrorsSayWhatEachEndpointDid) {
  struct Case {
    std::vector<Member> members;
    std::string error;
  } cases[] = {
      {{Member::refuses}, "POST http://m0:2379/v3/lease/grant: Couldn't connect to server"},
      {{Member::refuses, Member::noLeader},
       "POST http://m0:2379/v3/lease/grant: Couldn't connect to server; "
       "POST http://m1:2379/v3/lease/grant: HTTP 503: etcdserver: no leader"},
      // 2 s each, within the claim's 5 s: the third gets what is left.
      {{Member::silent, Member::silent, Member::silent},
       "POST http://m0:2379/v3/lease/grant: Timeout was reached; POST http://m1:2379/v3/lease/grant: Timeout was "
       "reached; POST http://m2:2379/v3/lease/grant: Timeout was reached"},
      {{Member::silent, Member::silent, Member::silent, Member::up},
       "POST http://m0:2379/v3/lease/grant: Timeout was reached; POST http://m1:2379/v3/lease/grant: Timeout was "
       "reached; POST http://m2:2379/v3/lease/grant: Timeout was reached; no time left for http://m3:2379 within "
       "the claim's 5000 ms"},
      // A single endpoint that does not answer has the whole claim.
      {{Member::silent}, "POST http://m0:2379/v3/lease/grant: Timeout was reached"},
      {{Member::garbage, Member::noLeader},
       "POST http://m0:2379/v3/lease/grant: the answer to the request is not a JSON object: <html>proxy</html>; "
       "POST http://m1:2379/v3/lease/grant: HTTP 503: etcdserver: no leader"},
      {{}, "no cluster endpoint is set"},
  };
  for (const Case& c : cases) {
    FakeEtcd etcd;
    std::vector<std::string> endpoints;
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      endpoints.push_back("http://m" + std::to_string(i) + ":2379");
      etcd.members[endpoints.back()] = c.members[i];
    }
    const Clock::time_point start = etcd.now;
    EXPECT_EQ(outcomeText(clientOf(etcd, settingsFor(endpoints, "n")).claim("k1", tenOClock, "x")),
              "error: " + c.error);
    EXPECT_LE(etcd.now - start, 5000ms);
    EXPECT_TRUE(etcd.keys.empty());
  }
}

// A member that took the claim and then lost its answer, and another that
// finds the key with this claim's own value: the claim is won.
TEST(ClusterClient, OwnClaimFoundAfterALostAnswerIsWon) {
  FakeEtcd etcd;
  ranBefore(etcd, {"k1", "k2", "k3", "k4", "k5", "k6"});
  etcd.members = {{"http://a:1", Member::up}, {"http://b:2", Member::up}};
  ClusterClient client = clientOf(etcd, settingsFor({"http://a:1", "http://b:2"}, "n"));
  etcd.members["http://a:1"] = Member::lost;
  EXPECT_EQ(outcomeText(client.claim("k1", tenOClock, "x")), "won");
  EXPECT_EQ(etcd.sent, (std::vector<std::string>{"http://a:1/v3/lease/grant", "http://b:2/v3/lease/grant",
                                                 "http://b:2/v3/kv/txn"}));
  // Its value, but written by an earlier claim (another time): lost, to itself.
  etcd.members["http://a:1"] = Member::up;
  etcd.keys[key] = R"({"node":"n","command":"x","time":"2026-12-16T10:00:00.999Z"})";
  EXPECT_EQ(outcomeText(client.claim("k1", tenOClock, "x")), "lost to n, a twin");

  // Now the transaction itself goes through on a member whose answer is lost.
  FakeEtcd second;
  ranBefore(second, {"k1"});
  second.members = {{"http://a:1", Member::up}, {"http://b:2", Member::up}};
  // The grant on a; the transaction too, whose answer is lost; then b.
  std::size_t posts = 0;
  ClusterClient lossy(
      settingsFor({"http://a:1", "http://b:2"}, "n"),
      [&](const HttpRequest& request) {
        if (++posts == 2) second.members["http://a:1"] = Member::lost;
        return second.post(request);
      },
      second.clock(), [] { return claimedAt; });
  EXPECT_EQ(outcomeText(lossy.claim("k1", tenOClock, "x")), "won");
  EXPECT_EQ(second.sent,
            (std::vector<std::string>{"http://a:1/v3/lease/grant", "http://a:1/v3/kv/txn", "http://b:2/v3/kv/txn"}));
}

TEST(ClusterClient, SignsInAndRenewsAnExpiredTokenOnce) {
  FakeEtcd etcd;
  ranBefore(etcd, {"k1", "k2", "k3", "k4", "k5", "k6"});
  etcd.members = {{"http://a:1", Member::up}};
  etcd.users = {{"ops", "pw"}};
  ClusterSettings settings = signingIn(settingsFor({"http://a:1"}, "n"));
  ClusterClient client = clientOf(etcd, settings);

  EXPECT_EQ(outcomeText(client.claim("k1", tenOClock, "x")), "won");
  EXPECT_EQ(outcomeText(client.claim("k1", tenOClock + 60s, "x")), "won");
  etcd.expireTokens();
  EXPECT_EQ(outcomeText(client.claim("k1", tenOClock + 120s, "x")), "won");
  EXPECT_EQ(etcd.sent, (std::vector<std::string>{"http://a:1/v3/auth/authenticate", "http://a:1/v3/lease/grant [tok1]",
                                                 "http://a:1/v3/kv/txn [tok1]", "http://a:1/v3/lease/grant [tok1]",
                                                 "http://a:1/v3/kv/txn [tok1]", "http://a:1/v3/lease/grant [tok1]",
                                                 "http://a:1/v3/auth/authenticate", "http://a:1/v3/lease/grant [tok2]",
                                                 "http://a:1/v3/kv/txn [tok2]"}));

  // A token that is refused again right after its renewal ends the claim.
  etcd.tokensDieAtOnce = true;
  etcd.expireTokens();
  etcd.sent.clear();
  EXPECT_EQ(outcomeText(client.claim("k1", tenOClock + 180s, "x")),
            "error: POST http://a:1/v3/lease/grant: HTTP 401: etcdserver: invalid auth token");
  EXPECT_EQ(etcd.sent, (std::vector<std::string>{"http://a:1/v3/lease/grant [tok2]", "http://a:1/v3/auth/authenticate",
                                                 "http://a:1/v3/lease/grant [tok3]"}));
}

// Signing in ahead leaves the claims only their own requests; claims made
// at once while no token is held sign in once between them.
TEST(ClusterClient, SignsInAheadAndOnceAtATime) {
  FakeEtcd etcd;
  ranBefore(etcd, {"k1", "k2", "k3", "k4", "k5", "k6"});
  etcd.members = {{"http://a:1", Member::up}};
  etcd.users = {{"ops", "pw"}};
  ClusterSettings settings = signingIn(settingsFor({"http://a:1"}, "n"));

  ClusterClient ahead = clientOf(etcd, settings);
  EXPECT_TRUE(ahead.signInAhead().ok());
  EXPECT_EQ(outcomeText(ahead.claim("k1", tenOClock, "x")), "won");
  EXPECT_EQ(etcd.sent, (std::vector<std::string>{"http://a:1/v3/auth/authenticate", "http://a:1/v3/lease/grant [tok1]",
                                                 "http://a:1/v3/kv/txn [tok1]"}));

  // A sign-in that takes a while, as etcd's password check does, and a
  // lease grant that takes a while too.
  ClusterClient slow(
      settings,
      [&](const HttpRequest& request) {
        if (!request.url.ends_with("/v3/kv/txn")) std::this_thread::sleep_for(50ms);
        return etcd.post(request);
      },
      etcd.clock(), [] { return claimedAt; });
  std::vector<std::string> outcomes(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    threads.emplace_back(
        [&, i] { outcomes[i] = outcomeText(slow.claim("k" + std::to_string(i + 2), tenOClock, "x")); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(8, "won"));
  EXPECT_EQ(etcd.signIns, 2);
  // One lease each for `ahead` and for `slow`'s eight claims.
  EXPECT_EQ(etcd.leases.size(), 2u);

  // Without a user there is nothing to do ahead; a refused password is told.
  etcd.sent.clear();
  EXPECT_TRUE(clientOf(etcd, settingsFor({"http://a:1"}, "n")).signInAhead().ok());
  EXPECT_TRUE(etcd.sent.empty());
  settings.password = "wrong";
  const Status refused = clientOf(etcd, settings).signInAhead();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "POST http://a:1/v3/auth/authenticate as ops: HTTP 400: etcdserver: authentication failed, invalid user ID "
            "or password");
}

TEST(ClusterClient, SignInRefusals) {
  struct Case {
    std::string user, password, error;
  } cases[] = {
      {"ops", "wrong",
       "POST http://a:1/v3/auth/authenticate as ops: HTTP 400: etcdserver: authentication failed, invalid user ID or "
       "password"},
      {"nobody", "pw",
       "POST http://a:1/v3/auth/authenticate as nobody: HTTP 400: etcdserver: authentication failed, invalid user ID "
       "or password"},
      {"", "", "POST http://a:1/v3/lease/grant: HTTP 400: etcdserver: user name is empty"},
  };
  for (const Case& c : cases) {
    FakeEtcd etcd;
    etcd.members = {{"http://a:1", Member::up}};
    etcd.users = {{"ops", "pw"}};
    ClusterSettings settings = settingsFor({"http://a:1"}, "n");
    settings.user = c.user;
    settings.password = c.password;
    EXPECT_EQ(outcomeText(clientOf(etcd, settings).claim("k1", tenOClock, "x")), "error: " + c.error);
    EXPECT_TRUE(etcd.keys.empty());
  }
}

// Claims of one activation from several threads of several nodes at once:
// one wins, and every other names it.
TEST(ClusterClient, OneWinnerAmongThreads) {
  FakeEtcd etcd;
  etcd.members = {{"http://a:1", Member::up}, {"http://b:2", Member::up}};
  etcd.users = {{"ops", "pw"}};
  // Each claim made a millisecond after the one before, as no two of a node
  // are made at once.
  std::atomic<int> claims{0};
  std::vector<std::unique_ptr<ClusterClient>> clients;
  for (const char* node : {"n1", "n2", "n3"}) {
    const ClusterSettings settings = signingIn(settingsFor({"http://a:1", "http://b:2"}, node));
    clients.push_back(std::make_unique<ClusterClient>(settings, etcd.poster(), etcd.clock(),
                                                      [&] { return claimedAt + std::chrono::milliseconds(++claims); }));
  }
  std::vector<std::string> outcomes(12);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    threads.emplace_back([&, i] { outcomes[i] = outcomeText(clients[i % 3]->claim("k1", tenOClock, "x")); });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string winner = claimNode(etcd.keys.at(key));
  std::size_t won = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i] == "won") {
      ++won;
      EXPECT_EQ("n" + std::to_string(i % 3 + 1), winner);
    } else {
      EXPECT_EQ(outcomes[i], "lost to " + winner);
    }
  }
  EXPECT_EQ(won, 1u);
}

// An activation is claimed while a key claimed at it is sure to live: the
// window less the while a lease is reused (a tenth of the window, 30 s at
// most). Older, it is too old, and nothing is asked.
// Every claim won records the task's last run, on no lease, and never moves
// the record back to an earlier activation.
TEST(ClusterClient, TheRecordOfTheLastRunKeepsTheLatest) {
  FakeEtcd etcd;
  etcd.members = {{"http://a:1", Member::up}};
  ClusterClient east = clientOf(etcd, settingsFor({"http://a:1"}, "east"));
  ClusterClient west = clientOf(etcd, settingsFor({"http://a:1"}, "west"));
  const std::string record = lastRunKey("prod", "k1");
  auto recorded = [&] {
    const Json value = Json::parse(etcd.keys.at(record));
    return value.at("node").get<std::string>() + " " + value.at("due").get<std::string>();
  };

  EXPECT_EQ(outcomeText(east.claim("k1", tenOClock, "x")), "won");
  EXPECT_EQ(recorded(), "east 2026-12-16T10:00:00Z");
  EXPECT_FALSE(etcd.keyLease.contains(record));
  EXPECT_EQ(outcomeText(west.claim("k1", tenOClock, "x")), "lost to east");
  EXPECT_EQ(outcomeText(west.claim("k1", tenOClock + 120s, "x")), "won");
  EXPECT_EQ(recorded(), "west 2026-12-16T10:02:00Z");
  // A claim of an earlier activation that nobody had claimed, won after the
  // later one: the record stays.
  EXPECT_EQ(outcomeText(east.claim("k1", tenOClock + 60s, "x")), "won");
  EXPECT_EQ(recorded(), "west 2026-12-16T10:02:00Z");
  // It outlives the claims' keys.
  for (std::int64_t lease = 7001; lease <= 7004; ++lease) etcd.endLease(lease);
  EXPECT_EQ(etcd.keys.size(), 1u);
  EXPECT_EQ(recorded(), "west 2026-12-16T10:02:00Z");
  // Another task's record is its own.
  EXPECT_EQ(outcomeText(east.claim("k2", tenOClock, "y")), "won");
  EXPECT_EQ(recorded(), "west 2026-12-16T10:02:00Z");
  EXPECT_TRUE(etcd.keys.contains(lastRunKey("prod", "k2")));
}

// A late claim is made only when neither the activation's key nor a record
// of this activation or a later one is there; so is an ordinary claim of an
// activation older than a key is sure to live, whose key may be gone.
TEST(ClusterClient, ALateClaimWinsOnlyOverAnEarlierLastRun) {
  const std::string record = lastRunKey("prod", "k1");
  auto recordOf = [](const std::string& node, ClaimInstant due) { return lastRunValue(node, due, "i"); };
  struct Case {
    std::optional<std::string> record;
    bool keyHeld;
    std::chrono::seconds age;  // of the activation, at the claim
    bool late;
    std::string outcome;
    bool recorded = false;  // the record names the claim made
  } cases[] = {
      {std::nullopt, false, 3h, true, "won", true},
      {recordOf("b", tenOClock - 60s), false, 3h, true, "won", true},
      {recordOf("b", tenOClock), false, 3h, true, "lost to b, which ran +0s"},
      {recordOf("b", tenOClock + 60s), false, 3h, true, "lost to b, which ran +60s"},
      {recordOf("b", tenOClock + 24h), false, 60s, true, "lost to b, which ran +86400s"},
      // The activation's key comes first.
      {recordOf("b", tenOClock - 60s), true, 60s, true, "lost to c"},
      {std::nullopt, true, 60s, true, "lost to c"},
      // Ordinary claims: recorded, not asked; past a key's sure life, late.
      {recordOf("b", tenOClock + 60s), false, 570s, false, "won"},
      {recordOf("b", tenOClock + 60s), false, 571s, false, "lost to b, which ran +60s"},
      {recordOf("b", tenOClock - 60s), false, 571s, false, "won", true},
      // A record that is not one of this program's orders as its bytes do:
      // this one before any of its records, and is replaced.
      {std::string("garbage"), false, 3h, true, "won", true},
      {std::string("~"), false, 3h, true, "lost to an unknown node"},
  };
  for (const Case& c : cases) {
    FakeEtcd etcd;
    etcd.members = {{"http://a:1", Member::up}};
    if (c.record) etcd.keys[record] = *c.record;
    if (c.keyHeld) {
      etcd.keys[key] = R"({"node":"c"})";
      etcd.keyLease[key] = 1;
      etcd.leases[1] = 600;
    }
    ClusterClient client(settingsFor({"http://a:1"}, "n"), etcd.poster(), etcd.clock(),
                         [&] { return tenOClock + c.age; });
    Expected<ClaimOutcome> outcome =
        c.late ? client.claimLate("k1", tenOClock, "x") : client.claim("k1", tenOClock, "x");
    std::string text = outcomeText(outcome);
    if (outcome && outcome->lastRun) {
      text += ", which ran +" +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*outcome->lastRun - tenOClock).count()) +
              "s";
    }
    const std::string what = (c.record ? *c.record : "no record") + (c.keyHeld ? ", key held" : "");
    EXPECT_EQ(text, c.outcome) << what;
    if (c.recorded) {
      EXPECT_EQ(recordedDue(etcd.keys.at(record)), tenOClock) << what;
      EXPECT_EQ(claimNode(etcd.keys.at(record)), "n") << what;
    } else {
      EXPECT_EQ(etcd.keys.contains(record) ? std::optional(etcd.keys.at(record)) : std::nullopt, c.record) << what;
    }
  }
}

// A late claim that went through on a member whose answer was lost, sent
// again: it finds its own key, and has won.
TEST(ClusterClient, ALateClaimFoundAfterALostAnswerIsWon) {
  FakeEtcd etcd;
  etcd.members = {{"http://a:1", Member::up}, {"http://b:2", Member::up}};
  etcd.keys[lastRunKey("prod", "k1")] = lastRunValue("m", tenOClock - 60s, "i");
  std::size_t posts = 0;
  ClusterClient client(
      settingsFor({"http://a:1", "http://b:2"}, "n"),
      [&](const HttpRequest& request) {
        if (++posts == 2) etcd.members["http://a:1"] = Member::lost;
        return etcd.post(request);
      },
      etcd.clock(), [] { return tenOClock + 3h; });
  EXPECT_EQ(outcomeText(client.claimLate("k1", tenOClock, "x")), "won");
  EXPECT_EQ(etcd.sent,
            (std::vector<std::string>{"http://a:1/v3/lease/grant", "http://a:1/v3/kv/txn", "http://b:2/v3/kv/txn"}));
  EXPECT_EQ(recordedDue(etcd.keys.at(lastRunKey("prod", "k1"))), tenOClock);
}

// A transaction that went through but answered after the request's limit:
// the claim finds out within its own limit that it won.
TEST(ClusterClient, ACommittedClaimAnsweredLateIsWon) {
  // One endpoint: its requests may take the whole claim.
  FakeEtcd one;
  ranBefore(one, {"k1", "k2", "k3", "k4", "k5", "k6"});
  one.members = {{"http://a:1", Member::slowTxn}};
  ClusterClient alone = clientOf(one, settingsFor({"http://a:1"}, "n"));
  EXPECT_EQ(outcomeText(alone.claim("k1", tenOClock, "x")), "won");
  EXPECT_EQ(one.limits, (std::vector<std::chrono::milliseconds>{5000ms, 5000ms}));
  EXPECT_EQ(outcomeText(clientOf(one, settingsFor({"http://a:1"}, "m")).claim("k1", tenOClock, "x")), "lost to n");
  // Later than the claim's limit, it is not known.
  one.txnDelay = 5001ms;
  EXPECT_EQ(outcomeText(alone.claim("k2", tenOClock, "x")), "error: POST http://a:1/v3/kv/txn: Timeout was reached");

  // Two slow members: the first cut at 2 s, the second given the 3 s left
  // finds the claim's own key.
  FakeEtcd two;
  ranBefore(two, {"k1"});
  two.members = {{"http://a:1", Member::slowTxn}, {"http://b:2", Member::slowTxn}};
  EXPECT_EQ(outcomeText(clientOf(two, settingsFor({"http://a:1", "http://b:2"}, "n")).claim("k1", tenOClock, "x")),
            "won");
  EXPECT_EQ(two.sent,
            (std::vector<std::string>{"http://a:1/v3/lease/grant", "http://a:1/v3/kv/txn", "http://b:2/v3/kv/txn"}));

  // The answer lost once, the other member refusing: the member that timed
  // out is asked again with the time left, and finds the claim's key.
  FakeEtcd again;
  ranBefore(again, {"k1"});
  again.members = {{"http://a:1", Member::up}, {"http://b:2", Member::refuses}};
  bool lostOnce = false;
  ClusterClient lossy(
      settingsFor({"http://a:1", "http://b:2"}, "n"),
      [&](const HttpRequest& request) {
        if (request.url.ends_with("/v3/kv/txn") && !lostOnce) {
          lostOnce = true;
          again.members["http://a:1"] = Member::lost;
          Expected<HttpResponse> lost = again.post(request);
          again.members["http://a:1"] = Member::up;
          return lost;
        }
        return again.post(request);
      },
      again.clock(), [] { return claimedAt; });
  EXPECT_EQ(outcomeText(lossy.claim("k1", tenOClock, "x")), "won");
  EXPECT_EQ(again.sent, (std::vector<std::string>{"http://a:1/v3/lease/grant", "http://a:1/v3/kv/txn",
                                                  "http://b:2/v3/kv/txn", "http://a:1/v3/kv/txn"}));
  EXPECT_EQ(again.limits, (std::vector<std::chrono::milliseconds>{2000ms, 2000ms, 3000ms, 3000ms}));

  // A cluster that refuses every connection is not asked again: its error
  // comes at once.
  FakeEtcd down;
  down.members = {{"http://a:1", Member::refuses}, {"http://b:2", Member::refuses}};
  EXPECT_EQ(outcomeText(clientOf(down, settingsFor({"http://a:1", "http://b:2"}, "n")).claim("k1", tenOClock, "x")),
            "error: POST http://a:1/v3/lease/grant: Couldn't connect to server; POST http://b:2/v3/lease/grant: "
            "Couldn't connect to server");
  EXPECT_EQ(down.sent.size(), 2u);
}

// Claims of one activation waiting for a lease grant that fails take its
// failure: the grant may have used all their time.
TEST(ClusterClient, ClaimsWaitingForAFailedGrantTakeItsFailure) {
  FakeEtcd etcd;
  etcd.members = {{"http://a:1", Member::silent}};
  ClusterClient client(
      settingsFor({"http://a:1"}, "n"),
      [&](const HttpRequest& request) {
        // Long enough for the other claims to queue behind this grant.
        std::this_thread::sleep_for(50ms);
        return etcd.post(request);
      },
      etcd.clock(), [] { return claimedAt; });
  std::vector<std::string> outcomes(3);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    threads.emplace_back([&, i] { outcomes[i] = outcomeText(client.claim("k" + std::to_string(i), tenOClock, "x")); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(3, "error: POST http://a:1/v3/lease/grant: Timeout was reached"));
  // A later claim of the same activation tries again.
  etcd.members["http://a:1"] = Member::up;
  EXPECT_EQ(outcomeText(client.claim("k9", tenOClock, "x")), "won");
}

// Two machines with one node name, and one task line written twice, claim
// the same activation in the same millisecond: one claim wins. Losing to a
// twin is told once.
TEST(ClusterClient, TwinClaimsOfOneNodeAreToldApart) {
  FakeEtcd etcd;
  etcd.members = {{"http://a:1", Member::up}};
  ClusterClient first = clientOf(etcd, settingsFor({"http://a:1"}, "twin"));
  ClusterClient second = clientOf(etcd, settingsFor({"http://a:1"}, "twin"));
  EXPECT_EQ(outcomeText(first.claim("k1", tenOClock, "x")), "won");
  // The same line again on the same machine.
  EXPECT_EQ(outcomeText(first.claim("k1", tenOClock, "x")), "lost to twin");
  EXPECT_EQ(outcomeText(second.claim("k1", tenOClock, "x")), "lost to twin, a twin");
  EXPECT_EQ(outcomeText(second.claim("k1", tenOClock, "x")), "lost to twin");
  EXPECT_EQ(outcomeText(second.claim("k2", tenOClock, "x")), "won");
  EXPECT_EQ(outcomeText(first.claim("k2", tenOClock, "x")), "lost to twin, a twin");
}

// What an endpoint answers that is not etcd's last word passes the request
// on to the next; etcd's own refusals end it.
TEST(ClusterClient, AnswersThatAreNotEtcdsPassOn) {
  struct Case {
    HttpResponse answer;
    std::string outcome;
  } cases[] = {
      {{404, "404 page not found\n"}, "won"},
      {{405, R"({"error":"Method Not Allowed","code":12})"}, "won"},
      {{429, R"({"error":"etcdserver: too many requests","code":8})"}, "won"},
      {{429, "Too Many Requests"}, "won"},
      {{400, "<html><body>Bad Request</body></html>"}, "won"},
      {{400, R"({"error":"no code"})"}, "won"},
      {{502, "<html>Bad Gateway</html>"}, "won"},
      {{200, "<html>a portal</html>"}, "won"},
      {{200, R"(["not", "an", "object"])"}, "won"},
      {{200, R"( {"ID":"7587899599324423941",)"}, "won"},
      {{400, R"({"error":"etcdserver: authentication failed, invalid user ID or password","code":3})"},
       "error: POST http://m0:1/v3/lease/grant: HTTP 400: etcdserver: authentication failed, invalid user ID or "
       "password"},
      {{401, R"({"error":"etcdserver: invalid auth token","code":16})"},
       "error: POST http://m0:1/v3/lease/grant: HTTP 401: etcdserver: invalid auth token"},
      {{404, R"({"error":"etcdserver: requested lease not found","code":5})"},
       "error: POST http://m0:1/v3/lease/grant: HTTP 404: etcdserver: requested lease not found"},
  };
  for (const Case& c : cases) {
    FakeEtcd etcd;
    etcd.members = {{"http://m0:1", Member::canned}, {"http://m1:2", Member::up}};
    etcd.canned["http://m0:1"] = c.answer;
    EXPECT_EQ(outcomeText(clientOf(etcd, settingsFor({"http://m0:1", "http://m1:2"}, "n")).claim("k1", tenOClock, "x")),
              c.outcome)
        << c.answer.status << " " << c.answer.body;
  }
  // Passed on by every member: each says what it answered.
  FakeEtcd etcd;
  etcd.members = {{"http://m0:1", Member::canned}, {"http://m1:2", Member::canned}};
  etcd.canned = {{"http://m0:1", {404, "404 page not found"}}, {"http://m1:2", {429, "slow down"}}};
  EXPECT_EQ(outcomeText(clientOf(etcd, settingsFor({"http://m0:1", "http://m1:2"}, "n")).claim("k1", tenOClock, "x")),
            "error: POST http://m0:1/v3/lease/grant: HTTP 404: 404 page not found; POST "
            "http://m1:2/v3/lease/grant: HTTP 429: slow down");
}

std::string aloneText(const Expected<ClaimOutcome>& outcome) {
  if (!outcome || !outcome->running) return outcomeText(outcome);
  return "running on " + outcome->holder +
         (outcome->runningSince ? " since " + utcSecondsText(*outcome->runningSince) : "");
}

// A task that runs alone: its running key is put with the claim, on a lease
// of its own, and held until the run ends; while it is there no later
// activation is claimed by any machine, and the activation itself is still
// lost to its holder.
TEST(ClusterClient, ATaskThatRunsAloneHoldsItsRunningKeyUntilItsRunEnds) {
  FakeEtcd etcd;
  etcd.members = {{"http://a:1", Member::up}};
  ClusterClient a = clientOf(etcd, settingsFor({"http://a:1"}, "a"));
  ClusterClient b = clientOf(etcd, settingsFor({"http://a:1"}, "b"));
  const std::string running = "orbilet/prod/k1/running";
  Expected<ClaimOutcome> won = a.claim("k1", tenOClock, "x", true);
  ASSERT_EQ(outcomeText(won), "won");
  ASSERT_TRUE(etcd.leases.contains(won->runLease));
  EXPECT_EQ(etcd.leases.at(won->runLease), 30);
  EXPECT_EQ(etcd.keyLease.at(running), won->runLease);
  EXPECT_NE(etcd.keyLease.at(key), won->runLease);
  EXPECT_EQ(claimNode(etcd.keys.at(running)), "a");
  EXPECT_EQ(recordedDue(etcd.keys.at(running)), tenOClock);

  EXPECT_EQ(aloneText(b.claim("k1", tenOClock, "x", true)), "lost to a");
  EXPECT_EQ(aloneText(b.claim("k1", tenOClock + 60s, "x", true)), "running on a since 2026-12-16T10:00:00Z");
  EXPECT_EQ(aloneText(a.claim("k1", tenOClock + 60s, "x", true)), "running on a since 2026-12-16T10:00:00Z");
  // Another task is free.
  EXPECT_EQ(aloneText(b.claim("k2", tenOClock + 60s, "x", true)), "won");

  EXPECT_TRUE(a.endRun(won->runLease).ok());
  EXPECT_FALSE(etcd.keys.contains(running));
  EXPECT_EQ(aloneText(b.claim("k1", tenOClock + 120s, "x", true)), "won");
  // A run ended twice has nothing left to free.
  const std::size_t sent = etcd.sent.size();
  EXPECT_TRUE(a.endRun(won->runLease).ok());
  EXPECT_EQ(etcd.sent.size(), sent);
}

// The running key's lease is kept alive while the run lasts. When etcd no
// longer has it, or has not heard from this machine for its time to live,
// the run's owner is told once, and the run's end has nothing to free.
TEST(ClusterClient, TheRunningKeyIsKeptAliveAndItsLossIsTold) {
  FakeEtcd etcd;
  etcd.members = {{"http://a:1", Member::up}};
  ClusterSettings settings = settingsFor({"http://a:1"}, "a");
  settings.keepAliveEvery = 1ms;
  ClusterClient client = clientOf(etcd, settings);
  std::mutex mu;
  std::condition_variable told;
  std::vector<std::string> lost;
  const RunHoldLost tell = [&](const Error& why) {
    std::lock_guard lock(mu);
    lost.push_back(why.text());
    told.notify_all();
  };
  auto awaitLost = [&](std::size_t count) {
    std::unique_lock lock(mu);
    return told.wait_for(lock, 10s, [&] { return lost.size() >= count; });
  };

  Expected<ClaimOutcome> first = client.claim("k1", tenOClock, "x", true, tell);
  ASSERT_EQ(outcomeText(first), "won");
  for (int waited = 0; etcd.keepAlivesSent() < 3 && waited < 10000; ++waited) std::this_thread::sleep_for(1ms);
  EXPECT_GE(etcd.keepAlivesSent(), 3);
  etcd.endLease(first->runLease);
  ASSERT_TRUE(awaitLost(1));
  EXPECT_EQ(lost.at(0), "etcd no longer has the lease of its running key");
  EXPECT_TRUE(client.endRun(first->runLease).ok());

  Expected<ClaimOutcome> second = client.claim("k2", tenOClock, "x", true, tell);
  ASSERT_EQ(outcomeText(second), "won");
  etcd.setMember("http://a:1", Member::silent);
  ASSERT_TRUE(awaitLost(2));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(lost, (std::vector<std::string>{
                        "etcd no longer has the lease of its running key",
                        "etcd has not heard from this machine for 30 s: POST http://a:1/v3/lease/keepalive: Timeout "
                        "was reached"}));
  }
  EXPECT_TRUE(client.endRun(second->runLease).ok());
}

// Each node announces itself on a lease of its own, kept alive at each
// round, and reads the live nodes; one whose lease ended is no longer seen,
// and announces itself again once it reaches etcd; a key deleted is put
// again. A round that fails leaves the view as it was.
TEST(ClusterClient, TheAnnouncementIsKeptAliveAndTheViewRead) {
  using Nodes = std::vector<std::string>;
  FakeEtcd etcd;
  etcd.members = {{"http://a:1", Member::up}};
  ClusterClient a = clientOf(etcd, settingsFor({"http://a:1"}, "a"));
  ClusterClient b = clientOf(etcd, settingsFor({"http://a:1"}, "b"));
  ClusterClient c = clientOf(etcd, settingsFor({"http://a:1"}, "c"));
  EXPECT_EQ(a.liveNodes(), Nodes{});
  ASSERT_TRUE(a.refreshNodes().ok());
  EXPECT_EQ(a.liveNodes(), Nodes{"a"});
  const std::string aKey = "orbilet/prod/nodes/a";
  const std::int64_t aLease = etcd.keyLease.at(aKey);
  EXPECT_EQ(etcd.leases.at(aLease), 10);
  EXPECT_EQ(Json::parse(etcd.keys.at(aKey)).at("node"), "a");
  EXPECT_TRUE(isHex(Json::parse(etcd.keys.at(aKey)).at("instance"), 32));
  ASSERT_TRUE(b.refreshNodes().ok());
  ASSERT_TRUE(c.refreshNodes().ok());
  EXPECT_EQ(c.liveNodes(), (Nodes{"a", "b", "c"}));
  EXPECT_EQ(etcd.puts, 3);

  // Kept alive, not put again.
  ASSERT_TRUE(a.refreshNodes().ok());
  EXPECT_EQ(a.liveNodes(), (Nodes{"a", "b", "c"}));
  EXPECT_EQ(etcd.keepAlives, 1);
  EXPECT_EQ(etcd.puts, 3);
  EXPECT_EQ(etcd.keyLease.at(aKey), aLease);

  // b's lease runs out (b stopped, or lost etcd for its time to live).
  const std::int64_t bLease = etcd.keyLease.at("orbilet/prod/nodes/b");
  etcd.endLease(bLease);
  ASSERT_TRUE(a.refreshNodes().ok());
  EXPECT_EQ(a.liveNodes(), (Nodes{"a", "c"}));
  ASSERT_TRUE(b.refreshNodes().ok());
  EXPECT_EQ(b.liveNodes(), (Nodes{"a", "b", "c"}));
  EXPECT_NE(etcd.keyLease.at("orbilet/prod/nodes/b"), bLease);
  ASSERT_TRUE(a.refreshNodes().ok());
  EXPECT_EQ(a.liveNodes(), (Nodes{"a", "b", "c"}));

  // c's key deleted while its lease lives: put again on a lease of its own.
  etcd.deleteKey("orbilet/prod/nodes/c");
  ASSERT_TRUE(c.refreshNodes().ok());
  EXPECT_EQ(c.liveNodes(), (Nodes{"a", "b", "c"}));
  EXPECT_TRUE(etcd.keys.contains("orbilet/prod/nodes/c"));
  EXPECT_EQ(etcd.puts, 5);

  etcd.members["http://a:1"] = Member::refuses;
  Status failed = a.refreshNodes();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "POST http://a:1/v3/lease/keepalive: Couldn't connect to server");
  EXPECT_EQ(a.liveNodes(), (Nodes{"a", "b", "c"}));
}

// A claim waits its rank's hold among the live nodes, measured on the fake
// clock; etcd still decides, so a node ranked last that asks first wins. A
// late claim, one of an activation long past, and a node without spread do
// not wait. For k1 at 10:00 the nodes rank a, b, c; for k2 b, a, c.
TEST(ClusterClient, ClaimsWaitTheirRanksHold) {
  FakeEtcd etcd;
  etcd.members = {{"http://a:1", Member::up}};
  std::mutex mu;
  std::vector<std::string> paused;
  auto clientNamed = [&](const std::string& node, bool spread) {
    ClusterSettings settings = settingsFor({"http://a:1"}, node);
    settings.spread = spread;
    settings.nodesEvery = 1h;
    return std::make_unique<ClusterClient>(
        settings, etcd.poster(), etcd.clock(), [] { return claimedAt; },
        [&, node](std::chrono::milliseconds span) {
          {
            std::lock_guard lock(mu);
            paused.push_back(node + " " + std::to_string(span.count()) + " ms");
          }
          etcd.advance(span);
        });
  };
  std::map<std::string, std::unique_ptr<ClusterClient>> nodes;
  for (const char* node : {"a", "b", "c"}) nodes[node] = clientNamed(node, true);
  nodes["e"] = clientNamed("e", false);
  // Before its announcement a node has no turn to wait for.
  EXPECT_EQ(nodes["c"]->holdFor("k1", tenOClock), 0ms);
  for (auto& [name, client] : nodes) ASSERT_TRUE(client->announce().ok());
  // The keepers' own first rounds may come before or after these.
  for (const char* node : {"a", "b", "c", "a", "b"}) ASSERT_TRUE(nodes[node]->refreshNodes().ok());
  EXPECT_EQ(nodes["a"]->liveNodes(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(nodes["e"]->liveNodes(), std::vector<std::string>{});

  const Clock::time_point start = etcd.clock()();
  EXPECT_EQ(outcomeText(nodes["a"]->claim("k1", tenOClock, "x")), "won");
  EXPECT_EQ(etcd.clock()() - start, 0ms);
  EXPECT_EQ(outcomeText(nodes["b"]->claim("k1", tenOClock, "x")), "lost to a");
  EXPECT_EQ(outcomeText(nodes["c"]->claim("k1", tenOClock, "x")), "lost to a");
  EXPECT_EQ(etcd.clock()() - start, 900ms);
  EXPECT_EQ(outcomeText(nodes["c"]->claim("k2", tenOClock, "x")), "won");
  EXPECT_EQ(outcomeText(nodes["b"]->claim("k2", tenOClock, "x")), "lost to c");
  EXPECT_EQ(outcomeText(nodes["e"]->claim("k3", tenOClock, "x")), "won");
  EXPECT_EQ(outcomeText(nodes["c"]->claimLate("k4", tenOClock, "x")), "won");
  EXPECT_EQ(outcomeText(nodes["c"]->claim("k5", tenOClock - 1h, "x")), "won");
  std::lock_guard lock(mu);
  EXPECT_EQ(paused, (std::vector<std::string>{"b 300 ms", "c 600 ms", "c 600 ms"}));
}

// Told the same 30 tasks due at an instant, three nodes give each task one
// first node, which claims at once while the others wait their ranks, and
// each node is first for 10; a task told after the shares were worked out
// has them worked out again, each node's share at most 11.
TEST(ClusterClient, TheTasksDueAtAnInstantAreSharedEvenly) {
  FakeEtcd etcd;
  etcd.members = {{"http://a:1", Member::up}};
  std::map<std::string, std::unique_ptr<ClusterClient>> nodes;
  for (const char* node : {"a", "b", "c"}) {
    ClusterSettings settings = settingsFor({"http://a:1"}, node);
    settings.nodesEvery = 1h;
    nodes[node] = std::make_unique<ClusterClient>(
        settings, etcd.poster(), etcd.clock(), [] { return claimedAt; }, [](std::chrono::milliseconds) {});
  }
  for (auto& [name, client] : nodes) ASSERT_TRUE(client->announce().ok());
  for (const char* node : {"a", "b", "c", "a", "b"}) ASSERT_TRUE(nodes[node]->refreshNodes().ok());
  const ClaimInstant due = tenOClock + 1min;
  std::vector<std::string> tasks;
  for (int task = 0; task < 31; ++task) tasks.push_back(taskKey("* * * * *", "echo t" + std::to_string(task)));
  auto shares = [&](int told) {
    std::map<std::string, int> firsts;
    for (int task = 0; task < told; ++task) {
      std::multiset<std::chrono::milliseconds> holds;
      for (auto& [name, client] : nodes) {
        const std::chrono::milliseconds hold = client->holdFor(tasks[task], due);
        holds.insert(hold);
        if (hold == 0ms) ++firsts[name];
      }
      EXPECT_EQ(holds, (std::multiset<std::chrono::milliseconds>{0ms, 300ms, 600ms})) << task;
    }
    return firsts;
  };
  for (int task = 0; task < 30; ++task) {
    for (auto& [name, client] : nodes) client->expect(due, tasks[task]);
  }
  EXPECT_EQ(shares(30), (std::map<std::string, int>{{"a", 10}, {"b", 10}, {"c", 10}}));
  for (auto& [name, client] : nodes) client->expect(due, tasks[30]);
  // At most ceil(31 / 3) each, so at least 9.
  int all = 0;
  for (auto& [name, count] : shares(31)) {
    EXPECT_TRUE(count >= 9 && count <= 11) << name << " " << count;
    all += count;
  }
  EXPECT_EQ(all, 31);
}

// The client's own thread announces the node at once and then every
// nodesEvery, and tells of the live nodes whenever they change.
TEST(ClusterClient, TheKeeperAnnouncesAndTellsOfTheNodes) {
  using Nodes = std::vector<std::string>;
  FakeEtcd etcd;
  etcd.members = {{"http://a:1", Member::up}};
  ClusterSettings settings = settingsFor({"http://a:1"}, "a");
  settings.nodesEvery = 1ms;
  ClusterClient a = clientOf(etcd, settings);
  ClusterClient b = clientOf(etcd, settingsFor({"http://a:1"}, "b"));
  std::mutex mu;
  std::condition_variable told;
  std::vector<Nodes> views;
  auto awaitView = [&](const Nodes& nodes) {
    std::unique_lock lock(mu);
    return told.wait_for(lock, 10s, [&] { return !views.empty() && views.back() == nodes; });
  };
  ASSERT_TRUE(a.announce([&](const Nodes& nodes) {
                 std::lock_guard lock(mu);
                 views.push_back(nodes);
                 told.notify_all();
               }).ok());
  ASSERT_TRUE(awaitView({"a"}));
  ASSERT_TRUE(b.refreshNodes().ok());
  ASSERT_TRUE(awaitView({"a", "b"}));
  etcd.endLease(etcd.leaseOfKey("orbilet/prod/nodes/b"));
  ASSERT_TRUE(awaitView({"a"}));
  for (int waited = 0; etcd.keepAlivesSent() < 3 && waited < 10000; ++waited) std::this_thread::sleep_for(1ms);
  EXPECT_GE(etcd.keepAlivesSent(), 3);
  std::lock_guard lock(mu);
  EXPECT_EQ(views, (std::vector<Nodes>{{"a"}, {"a", "b"}, {"a"}}));
}

}  // namespace
}  // namespace orbilet
