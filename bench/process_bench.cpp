// The launcher's cost: the peak memory of a run and its log line, the time to
// build and write the line of a full capture, capture throughput beside `cat`
// reading the same pipe, and the overhead of one run beside a bare spawn and
// wait of the same shell.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <span>
#include <string>

#include "daemon/log.h"
#include "daemon/run_log.h"
#include "launch/capture_buffer.h"
#include "launch/process.h"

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

// The daemon's side of one run printing `range(0)` MiB: the capture and its
// "Output for" line (standard error on /dev/null meanwhile), with the growth
// of the peak resident size over the run. A run keeps at most 64 MiB.
void BM_RunAndLogOutput(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const std::string command = "head -c " + std::to_string(size) + " /dev/zero";
  const int savedErr = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  double growth = 0;
  for (auto _ : state) {
    double before = statusMegabytes("VmRSS");
    resetPeak();
    orbilet::RunResult result = orbilet::runInterpreter(command);
    if (result.out.size() != std::min(size, orbilet::maxKeptOutput)) state.SkipWithError("capture incomplete");
    orbilet::logRunOutput("* * * * *", command, std::move(result.out));
    growth = std::max(growth, statusMegabytes("VmHWM") - before);
  }
  ::dup2(savedErr, 2);
  ::close(savedErr);
  ::close(null);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["output_MiB"] = static_cast<double>(size >> 20);
  state.counters["peak_growth_MiB"] = growth;
}
BENCHMARK(BM_RunAndLogOutput)->Arg(200)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The "Output for" line of a capture of `range(0)` MiB, from the capture's
// end to the line's write (standard error on /dev/null): the header and the
// prefix go into the room in front of the output, so no byte of the output is
// moved.
void BM_LogOutputLine(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const std::string command = "backup.cmd C:\\data";
  const int savedErr = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  for (auto _ : state) {
    state.PauseTiming();
    orbilet::CaptureBuffer capture;
    while (capture.bytesRead() < size) {
      const std::span<char> room = capture.room();
      const std::size_t n = std::min<std::size_t>(room.size(), size - capture.bytesRead());
      std::fill_n(room.data(), n, 'x');
      capture.commit(n);
    }
    orbilet::HeadroomText output = capture.take();
    state.ResumeTiming();
    orbilet::logRunOutput("* * * * *", command, std::move(output));
  }
  ::dup2(savedErr, 2);
  ::close(savedErr);
  ::close(null);
}
BENCHMARK(BM_LogOutputLine)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

// The same line in the JSON format: one object holding the whole output,
// escaped in one pass into a buffer of its own, so the time grows with the
// size and no faster (compare 64 and 256 MiB, and each with the text line).
void BM_LogOutputLineJson(benchmark::State& state) {
  orbilet::setLogFormat(orbilet::LogFormat::json);
  BM_LogOutputLine(state);
  orbilet::setLogFormat(orbilet::LogFormat::text);
}
BENCHMARK(BM_LogOutputLineJson)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

// An output past what a capture keeps, `range(0)` MiB of text lines with a
// tab in each, as one JSON line: the bytes a second show that the time grows
// with the size alone, from 16 to 512 MiB.
void BM_JsonOutputLineOfMiB(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  std::string text;
  text.reserve(size);
  while (text.size() + 40 <= size) text += "2026-12-16\trow of an export, 40 bytes\n";
  text.resize(size, 'x');
  const int savedErr = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  orbilet::setLogFormat(orbilet::LogFormat::json);
  for (auto _ : state) {
    state.PauseTiming();
    orbilet::HeadroomText output{std::string(text)};
    state.ResumeTiming();
    orbilet::logRunOutput("* * * * *", "export.cmd", std::move(output));
  }
  orbilet::setLogFormat(orbilet::LogFormat::text);
  ::dup2(savedErr, 2);
  ::close(savedErr);
  ::close(null);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_JsonOutputLineOfMiB)->Arg(16)->Arg(128)->Arg(512)->Iterations(3)->Unit(benchmark::kMillisecond);

// The capture of 50 MiB, and as its baseline `cat` reading the same pipe
// from the same producer.
void BM_Capture50MiB(benchmark::State& state) {
  constexpr std::size_t size = 50u << 20;
  const std::string command = "head -c " + std::to_string(size) + " /dev/zero";
  for (auto _ : state) {
    orbilet::RunResult result = orbilet::runInterpreter(command);
    if (!result.error.ok() || result.out.size() != size) state.SkipWithError("capture incomplete");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Capture50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatReadsThePipe50MiB(benchmark::State& state) {
  char shell[] = "/bin/sh", flag[] = "-c", line[] = "head -c 52428800 /dev/zero | cat > /dev/null";
  char* argv[] = {shell, flag, line, nullptr};
  for (auto _ : state) {
    pid_t child;
    if (::posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("posix_spawn");
    int status;
    ::waitpid(child, &status, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (50u << 20)));
}
BENCHMARK(BM_CatReadsThePipe50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmptyRun(benchmark::State& state) {
  for (auto _ : state) {
    orbilet::RunResult result = orbilet::runInterpreter("");
    if (!result.error.ok()) state.SkipWithError(result.error.error().text().c_str());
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
