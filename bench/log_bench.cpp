// What the daemon's log costs at a busy minute boundary: the lines of 10,000
// runs (each "Executing", a short output and an error) through the log to a
// file, in the text and the JSON format, against the baseline of the same
// text lines written with fprintf.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/log.h"
#include "daemon/run_log.h"

namespace orbilet {
namespace {

constexpr int runCount = 10'000;

std::string scratchFile(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

std::vector<std::string> commands() {
  std::vector<std::string> out;
  for (int i = 0; i < runCount; ++i)
    out.push_back("C:\\jobs\\sync.cmd --target \\\\server\\share\\folder" + std::to_string(i));
  return out;
}

// The lines of one run as the daemon logs them.
void logRun(const std::string& schedule, const std::string& command) {
  logEvent(LogLevel::info, "executing", {{"command", command}, {"schedule", schedule}}, "Executing: %s\n", command);
  logRunOutput(schedule, command, HeadroomText(std::string("         1 file(s) copied.\r\n")));
  const LogField fields[] = {{"command", command},
                             {"schedule", schedule},
                             {"reason", "exit status 1"},
                             {"exit_code", 1}};
  std::string message;
  message.reserve(command.size() + 30);
  message.append("Error running ").append(command).append(": exit status 1").push_back('\n');
  logEventFields(LogLevel::error, "error", fields, message);
}

void BM_FprintfLinesOf10000Runs(benchmark::State& state) {
  const std::vector<std::string> all = commands();
  const std::string path = scratchFile("orbilet-bench-log.txt");
  for (auto _ : state) {
    std::FILE* log = std::fopen(path.c_str(), "w");
    for (const std::string& command : all) {
      std::fprintf(log, "2026/12/16 10:00:00 Executing: %s\n", command.c_str());
      std::fprintf(log, "2026/12/16 10:00:01 Output for %s:          1 file(s) copied.\r\n\n", command.c_str());
      std::fprintf(log, "2026/12/16 10:00:01 Error running %s: exit status 1\n", command.c_str());
      // As the log does, a write each line.
      std::fflush(log);
    }
    std::fclose(log);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_FprintfLinesOf10000Runs)->Unit(benchmark::kMillisecond);

// range(0): 0 for text, 1 for JSON.
void BM_DaemonLogOf10000Runs(benchmark::State& state) {
  const std::vector<std::string> all = commands();
  const std::string path = scratchFile("orbilet-bench-log.txt");
  const int savedErr = ::dup(2);
  setLogFormat(state.range(0) ? LogFormat::json : LogFormat::text);
  for (auto _ : state) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 2);
    ::close(file);
    for (const std::string& command : all) logRun("* * * * *", command);
    ::dup2(savedErr, 2);
  }
  setLogFormat(LogFormat::text);
  ::close(savedErr);
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
  std::filesystem::remove(path);
}
BENCHMARK(BM_DaemonLogOf10000Runs)->ArgName("json")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbilet
