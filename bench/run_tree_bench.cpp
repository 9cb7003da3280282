// What a run's own process group adds to its start: a bare spawn and wait of
// the shell with and without POSIX_SPAWN_SETPGROUP, and a run that can be
// ended (a time limit and a RunControl: an event descriptor, a process
// descriptor and a poll) beside a plain one, each pair in the same run.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

#include "launch/process.h"

extern char** environ;

namespace {

void BM_ShellSpawn(benchmark::State& state) {
  const bool grouped = state.range(0) != 0;
  char shell[] = "/bin/sh", flag[] = "-c", empty[] = "";
  char* argv[] = {shell, flag, empty, nullptr};
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  if (grouped) {
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  }
  for (auto _ : state) {
    pid_t child;
    if (::posix_spawn(&child, "/bin/sh", nullptr, &attributes, argv, environ) != 0) state.SkipWithError("posix_spawn");
    int status;
    ::waitpid(child, &status, 0);
  }
  ::posix_spawnattr_destroy(&attributes);
}
BENCHMARK(BM_ShellSpawn)->ArgName("grouped")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RunStart(benchmark::State& state) {
  const bool endable = state.range(0) != 0;
  for (auto _ : state) {
    orbilet::RunControl control;
    orbilet::RunResult result =
        endable ? orbilet::runInterpreter("", {.timeLimit = std::chrono::hours(2), .control = &control})
                : orbilet::runInterpreter("");
    if (!result.error.ok()) state.SkipWithError(result.error.error().text().c_str());
  }
}
BENCHMARK(BM_RunStart)->ArgName("endable")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
