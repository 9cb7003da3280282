// What a claim in etcd costs a run, against the baseline of one write through
// etcd's consensus (a lease granted, or a key put, over the same HTTP client
// and its kept connection): the daemon grants each activation's lease ahead
// of it, so that a claim at the boundary is its transaction alone
// (BM_ClaimAtTheBoundary); a claim with no lease ahead (the first after a
// start, say) takes a lease and a transaction, whether it is won or lost;
// the further claims of the same activation (the other tasks due then) share
// that lease and take a transaction only; the claim at the boundary and its
// baseline again, each after a quiet while, as at a real boundary. They need
// a running etcd, whose client URLs ORBILET_BENCH_ETCD names
// (comma-separated); without it they are skipped. BM_ClaimClientAlone is
// the client's own work in a claim, etcd's answers canned.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/claim.h"
#include "cluster/cluster_client.h"
#include "cluster/http_client.h"
#include "cluster/spread.h"

namespace orbilet {
namespace {

std::optional<ClusterSettings> benchCluster(benchmark::State& state) {
  const char* urls = std::getenv("ORBILET_BENCH_ETCD");
  if (urls == nullptr || *urls == 0) {
    state.SkipWithError("ORBILET_BENCH_ETCD names no etcd");
    return std::nullopt;
  }
  ClusterSettings settings;
  std::string list = urls;
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    settings.endpoints.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  settings.clusterName = "bench-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  settings.node = "bench";
  return settings;
}

// A lease of 10 minutes for the keys a benchmark puts; none, the benchmark
// skipped, when etcd grants none.
std::optional<std::int64_t> benchLease(benchmark::State& state, const ClusterSettings& settings) {
  HttpRequest grant;
  grant.url = settings.endpoints.front() + std::string(leaseGrantPath);
  grant.body = leaseGrantBody(std::chrono::seconds(600));
  Expected<HttpResponse> granted = postJson(grant);
  Expected<std::int64_t> lease = granted ? readLeaseGrant(granted->status, granted->body) : granted.error();
  if (!lease) {
    state.SkipWithError("no lease");
    return std::nullopt;
  }
  return *lease;
}

// A new activation for each claim: one a minute from now on.
ClaimInstant activation(std::int64_t n) {
  return std::chrono::floor<std::chrono::minutes>(ClaimInstant::clock::now()) + std::chrono::minutes(n);
}

void BM_EtcdLeaseGrant(benchmark::State& state) {
  const std::optional<ClusterSettings> settings = benchCluster(state);
  if (!settings) return;
  HttpRequest request;
  request.url = settings->endpoints.front() + std::string(leaseGrantPath);
  request.body = leaseGrantBody(std::chrono::seconds(60));
  for (auto _ : state) {
    Expected<HttpResponse> answer = postJson(request);
    if (!answer || answer->status != 200) {
      state.SkipWithError("the lease was not granted");
      return;
    }
  }
}
BENCHMARK(BM_EtcdLeaseGrant)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EtcdPut(benchmark::State& state) {
  const std::optional<ClusterSettings> settings = benchCluster(state);
  if (!settings) return;
  HttpRequest request;
  request.url = settings->endpoints.front() + "/v3/kv/put";
  request.body = R"({"key":"YmVuY2g=","value":"MQ=="})";
  for (auto _ : state) {
    Expected<HttpResponse> answer = postJson(request);
    if (!answer || answer->status != 200) {
      state.SkipWithError("the key was not put");
      return;
    }
  }
}
BENCHMARK(BM_EtcdPut)->Unit(benchmark::kMillisecond)->UseRealTime();

// The write a claim makes at the least, alone: a new key of a claim's
// length put on a lease with a claim's value, one a minute.
void BM_EtcdPutOnLease(benchmark::State& state) {
  const std::optional<ClusterSettings> settings = benchCluster(state);
  if (!settings) return;
  const std::optional<std::int64_t> lease = benchLease(state, *settings);
  if (!lease) return;
  HttpRequest put;
  put.url = settings->endpoints.front() + "/v3/kv/put";
  std::int64_t n = 0;
  const std::string task = taskKey("* * * * *", "true");
  const std::string value = claimValue("bench", "true", activation(0), "claim", "instance");
  for (auto _ : state) {
    put.body = putBody(claimKey(settings->clusterName, task, activation(++n)), value, *lease);
    Expected<HttpResponse> answer = postJson(put);
    if (!answer || answer->status != 200) {
      state.SkipWithError("the key was not put");
      return;
    }
  }
}
BENCHMARK(BM_EtcdPutOnLease)->Unit(benchmark::kMillisecond)->UseRealTime();

// The claim's transaction alone, sent as the client sends it, with no
// client around it: what etcd takes for it, beside one put.
void BM_EtcdClaimTransaction(benchmark::State& state) {
  const std::optional<ClusterSettings> settings = benchCluster(state);
  if (!settings) return;
  const std::optional<std::int64_t> lease = benchLease(state, *settings);
  if (!lease) return;
  HttpRequest txn;
  txn.url = settings->endpoints.front() + std::string(txnPath);
  std::int64_t n = 0;
  const std::string task = taskKey("* * * * *", "true");
  const std::string value = claimValue("bench", "true", activation(0), "claim", "instance");
  for (auto _ : state) {
    const ClaimInstant due = activation(++n);
    const LastRunRecord last{lastRunKey(settings->clusterName, task), lastRunValue("bench", due, "i"),
                             lastRunBelow(due)};
    txn.body =
        claimTxnBody(claimKey(settings->clusterName, task, due), value, *lease, nullptr, last, ClaimForm::recordOlder);
    Expected<HttpResponse> answer = postJson(txn);
    if (!answer || answer->status != 200) {
      state.SkipWithError("the transaction failed");
      return;
    }
  }
}
BENCHMARK(BM_EtcdClaimTransaction)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClaimAtTheBoundary(benchmark::State& state) {
  const std::optional<ClusterSettings> settings = benchCluster(state);
  if (!settings) return;
  ClusterClient client(*settings);
  // The leases of the next activations granted ahead, a batch at a time, as
  // the daemon grants each seconds before its instant: the claims are then
  // made one after another, as the baselines' requests are.
  constexpr std::int64_t batch = 64;
  std::int64_t n = 0;
  std::int64_t granted = 0;
  for (auto _ : state) {
    const ClaimInstant due = activation(++n);
    if (n > granted) {
      state.PauseTiming();
      for (; granted < n + batch; ++granted) {
        if (!client.leaseAhead(activation(granted + 1)).ok()) {
          state.SkipWithError("no lease ahead");
          return;
        }
      }
      state.ResumeTiming();
    }
    Expected<ClaimOutcome> outcome = client.claim(taskKey("* * * * *", "true"), due, "true");
    if (!outcome || !outcome->won) {
      state.SkipWithError("a fresh activation with its lease ahead was not won");
      return;
    }
  }
}
BENCHMARK(BM_ClaimAtTheBoundary)->Unit(benchmark::kMillisecond)->UseRealTime();

// At a boundary the claims come after seconds of quiet, to an etcd whose
// threads are asleep: the claim at the boundary and its baseline, each
// request made `range(0)` ms after the one before, as no request made back
// to back is.
void BM_EtcdPutOnLeaseAfterQuiet(benchmark::State& state) {
  const std::optional<ClusterSettings> settings = benchCluster(state);
  if (!settings) return;
  const std::optional<std::int64_t> lease = benchLease(state, *settings);
  if (!lease) return;
  HttpRequest put;
  put.url = settings->endpoints.front() + "/v3/kv/put";
  std::int64_t n = 0;
  const std::string task = taskKey("* * * * *", "true");
  const std::string value = claimValue("bench", "true", activation(0), "claim", "instance");
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
    state.ResumeTiming();
    put.body = putBody(claimKey(settings->clusterName, task, activation(++n)), value, *lease);
    Expected<HttpResponse> answer = postJson(put);
    if (!answer || answer->status != 200) {
      state.SkipWithError("the key was not put");
      return;
    }
  }
}
BENCHMARK(BM_EtcdPutOnLeaseAfterQuiet)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClaimAtTheBoundaryAfterQuiet(benchmark::State& state) {
  const std::optional<ClusterSettings> settings = benchCluster(state);
  if (!settings) return;
  ClusterClient client(*settings);
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const ClaimInstant due = activation(++n);
    const Status ahead = client.leaseAhead(due);
    std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
    state.ResumeTiming();
    Expected<ClaimOutcome> outcome = client.claim(taskKey("* * * * *", "true"), due, "true");
    if (!ahead.ok() || !outcome || !outcome->won) {
      state.SkipWithError("a fresh activation with its lease ahead was not won");
      return;
    }
  }
}
BENCHMARK(BM_ClaimAtTheBoundaryAfterQuiet)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The client's own work in a claim at the boundary, etcd's answers canned:
// no etcd needed.
void BM_ClaimClientAlone(benchmark::State& state) {
  ClusterSettings settings;
  settings.endpoints = {"http://127.0.0.1:2379"};
  settings.clusterName = "bench";
  settings.node = "bench";
  const std::string granted =
      R"({"header":{"cluster_id":"14841639068965178418","member_id":"10276657743932975437","revision":"2",)"
      R"("raft_term":"2"},"ID":"7587879393925893637","TTL":"600"})";
  const std::string won =
      R"({"header":{"cluster_id":"14841639068965178418","member_id":"10276657743932975437","revision":"3",)"
      R"("raft_term":"2"},"succeeded":true,"responses":[{"response_put":{"header":{"revision":"3"}}},)"
      R"({"response_put":{"header":{"revision":"3"}}}]})";
  ClusterClient client(
      settings,
      [&](const HttpRequest& request) -> Expected<HttpResponse> {
        benchmark::DoNotOptimize(request.body.data());
        return HttpResponse{200, request.url.ends_with(leaseGrantPath) ? granted : won};
      },
      [] { return std::chrono::steady_clock::now(); },
      [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); });
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const ClaimInstant due = activation(++n);
    const Status ahead = client.leaseAhead(due);
    state.ResumeTiming();
    Expected<ClaimOutcome> outcome = client.claim(taskKey("* * * * *", "true"), due, "true");
    if (!ahead.ok() || !outcome || !outcome->won) {
      state.SkipWithError("a claim answered as won was not won");
      return;
    }
  }
}
BENCHMARK(BM_ClaimClientAlone);

void BM_ClaimWon(benchmark::State& state) {
  const std::optional<ClusterSettings> settings = benchCluster(state);
  if (!settings) return;
  ClusterClient client(*settings);
  std::int64_t n = 0;
  for (auto _ : state) {
    Expected<ClaimOutcome> outcome = client.claim(taskKey("* * * * *", "true"), activation(++n), "true");
    if (!outcome || !outcome->won) {
      state.SkipWithError("a fresh activation was not won");
      return;
    }
  }
}
BENCHMARK(BM_ClaimWon)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClaimWonOfTheSameActivation(benchmark::State& state) {
  const std::optional<ClusterSettings> settings = benchCluster(state);
  if (!settings) return;
  ClusterClient client(*settings);
  const ClaimInstant due = activation(1);
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string command = "true " + std::to_string(++n);
    Expected<ClaimOutcome> outcome = client.claim(taskKey("* * * * *", command), due, command);
    if (!outcome || !outcome->won) {
      state.SkipWithError("a fresh task's activation was not won");
      return;
    }
  }
}
BENCHMARK(BM_ClaimWonOfTheSameActivation)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClaimLost(benchmark::State& state) {
  std::optional<ClusterSettings> settings = benchCluster(state);
  if (!settings) return;
  ClusterClient winner(*settings);
  settings->node = "bench-other";
  ClusterClient loser(*settings);
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const ClaimInstant due = activation(++n);
    const Expected<ClaimOutcome> won = winner.claim(taskKey("* * * * *", "true"), due, "true");
    state.ResumeTiming();
    const Expected<ClaimOutcome> lost = loser.claim(taskKey("* * * * *", "true"), due, "true");
    if (!won || !lost || lost->won) {
      state.SkipWithError("the second claim of an activation was not lost");
      return;
    }
  }
}
BENCHMARK(BM_ClaimLost)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orbilet
