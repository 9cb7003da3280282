// What a claim in etcd costs a run, against the baseline of one write through
// etcd's consensus (a lease granted over the same HTTP client): the first
// claim a machine makes of an activation takes a lease and a transaction,
// whether it is won or lost; the further claims of the same activation (the
// other tasks due then) share that lease and take a transaction only. They
// need a running etcd, whose client URLs ORBILET_BENCH_ETCD names
// (comma-separated); without it they are skipped.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cluster/claim.h"
#include "cluster/cluster_client.h"
#include "cluster/http_client.h"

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
