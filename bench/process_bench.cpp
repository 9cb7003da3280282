// The launcher's cost: capture throughput with its peak memory, and the
// overhead of one run beside a bare spawn and wait of the same shell.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "daemon/process.h"

extern char** environ;

namespace {

// A line of /proc/self/status in megabytes ("VmHWM", "VmRSS").
double statusMegabytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

// Sets the peak resident size back to the current one.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_Capture200MB(benchmark::State& state) {
  constexpr std::size_t size = 200u << 20;
  const std::string command = "head -c " + std::to_string(size) + " /dev/zero";
  double growth = 0;
  for (auto _ : state) {
    double before = statusMegabytes("VmRSS");
    resetPeak();
    orbilet::RunResult result = orbilet::runCaptured("cmd", {"/c", command});
    growth = std::max(growth, statusMegabytes("VmHWM") - before);
    if (result.error || result.out.size() != size) state.SkipWithError("capture incomplete");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["output_MB"] = size >> 20;
  state.counters["peak_growth_MB"] = growth;
  state.counters["peak_limit_MB"] = 2 * (size >> 20) + 16;
}
BENCHMARK(BM_Capture200MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_EmptyRun(benchmark::State& state) {
  for (auto _ : state) {
    orbilet::RunResult result = orbilet::runCaptured("cmd", {"/c", ""});
    if (result.error) state.SkipWithError(result.error->text().c_str());
  }
}
BENCHMARK(BM_EmptyRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareSpawnOfTheShell(benchmark::State& state) {
  char shell[] = "/bin/sh", flag[] = "-c", empty[] = "";
  char* argv[] = {shell, flag, empty, nullptr};
  for (auto _ : state) {
    pid_t child;
    if (::posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("posix_spawn");
    int status;
    ::waitpid(child, &status, 0);
  }
}
BENCHMARK(BM_BareSpawnOfTheShell)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
