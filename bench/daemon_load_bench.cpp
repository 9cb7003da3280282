// Loading a task file the way the daemon does: the file opened and read line
// by line, every task added to a new runner with the daemon's action, and
// every message written as a log line, with standard error sent to a file.
// Also the runner's memory per entry, for the resident size of a daemon
// holding many tasks.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "daemon/log.h"
#include "daemon/task_file.h"
#include "schedule/schedule_runner.h"

namespace orbilet {
namespace {

using namespace std::chrono;

// A line of /proc/self/status in kilobytes ("VmRSS").
long statusKilobytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// A task file of `count` valid lines with a mix of schedules, in a new
// temporary folder; removed with the object.
class TaskFile {
 public:
  explicit TaskFile(int count) {
    char folder[] = "/tmp/orbilet-load-bench-XXXXXX";
    if (!::mkdtemp(folder)) std::abort();
    folder_ = folder;
    path_ = folder_ + "/orbilet.ini";
    static const char* const schedules[] = {"* * * * *", "*/5 9-17 * * mon-fri", "0 3 1,15 * *", "30 4 * jan,jul sun",
                                            "15,45 */2 * * *"};
    std::ofstream out(path_, std::ios::binary);
    for (int i = 0; i < count; ++i) {
      out << schedules[i % 5] << " echo task number " << i << "\n";
    }
  }
  ~TaskFile() {
    std::remove(path_.c_str());
    ::rmdir(folder_.c_str());
  }
  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::string path_;
};

// Standard error sent to a file while the object lives.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved_ < 0 || fd < 0) std::abort();
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  int saved_ = -1;
};

void executeNothing(const std::string& command) { benchmark::DoNotOptimize(command.data()); }

// The daemon's load, from the new runner to the count line.
std::unique_ptr<ScheduleRunner> load(const std::string& path) {
  auto runner = std::make_unique<ScheduleRunner>();
  Expected<std::unique_ptr<ByteSource>> file = openTaskFile(path);
  if (!file) std::abort();
  ScheduleRunner& r = *runner;
  int count = readTaskLines(
                  **file,
                  [&r](const std::string& scheduleText, const std::string& command, const TaskSettings&) {
                    return r.add(scheduleText, [command] { executeNothing(command); });
                  },
                  [](const std::string& message, std::optional<long long>) { logFormatted("%s", message); })
                  .registered;
  logFormatted("Successfully loaded %d tasks.\n", count);
  return runner;
}

void BM_LoadTaskFile(benchmark::State& state) {
  const TaskFile file(static_cast<int>(state.range(0)));
  const std::string logPath = file.folder() + "/log.txt";
  for (auto _ : state) {
    std::unique_ptr<ScheduleRunner> runner;
    steady_clock::time_point begun, ended;
    {
      StderrToFile log(logPath);
      begun = steady_clock::now();
      runner = load(file.path());
      ended = steady_clock::now();
    }
    state.SetIterationTime(duration<double>(ended - begun).count());
    // Throwing the runner away belongs to the next load; not measured here.
    runner.reset();
  }
  std::remove(logPath.c_str());
  state.counters["lines"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_LoadTaskFile)->Arg(10'000)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Resident memory that a loaded runner adds, per entry (the log and the file
// are as above; the runner is kept, not started).
void BM_LoadedRunnerMemory(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const TaskFile file(count);
  const std::string logPath = file.folder() + "/log.txt";
  double perEntry = 0, total = 0;
  for (auto _ : state) {
    const long before = statusKilobytes("VmRSS");
    std::unique_ptr<ScheduleRunner> runner;
    {
      StderrToFile log(logPath);
      runner = load(file.path());
    }
    const long after = statusKilobytes("VmRSS");
    total = (after - before) / 1024.0;
    perEntry = 1024.0 * (after - before) / count;
  }
  std::remove(logPath.c_str());
  state.counters["rss_growth_MB"] = total;
  state.counters["bytes_per_entry"] = perEntry;
}
BENCHMARK(BM_LoadedRunnerMemory)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbilet
