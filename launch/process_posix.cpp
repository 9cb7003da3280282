// Natively the interpreter is the POSIX shell: runInterpreter(x) runs
// /bin/sh -c x. Standard input comes from /dev/null; standard output and
// standard error share one pipe; every descriptor of ours is opened close-on-
// exec and the spawn closes all others, so the child holds nothing else. The
// child leads a process group of its own, which an end signals whole.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/scoped_fd_posix.h"
#include "base/system_error.h"
#include "launch/capture_buffer.h"
#include "launch/environment_block.h"
#include "launch/proc_stat.h"
#include "launch/process.h"
#include "launch/run_result.h"

extern char** environ;

namespace orbilet {

namespace {

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_;
};

Status waitStatusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return Status::success();
    return Error(exitStatusText(static_cast<std::uint32_t>(code)));
  }
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    const char* name = ::strsignal(signal);
    return Error("terminated by signal " + std::to_string(signal) + " (" + (name ? name : "unknown") + ")");
  }
  return Error("waitpid: unexpected status " + std::to_string(status));
}

}  // namespace

void preferLargePages(char* data, std::size_t size) noexcept {
  // Transparent huge pages on the whole 2 MiB pages inside the buffer.
  constexpr std::uintptr_t huge = 2u << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The processes of group `group` that have not ended (one that has, and is
// not yet reaped, is left out).
std::size_t liveProcessesOfGroup(pid_t group) {
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return 0;
  std::size_t count = 0;
  char line[1024];
  while (const dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    ScopedFd stat(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat.valid()) continue;
    const ssize_t n = ::read(stat.get(), line, sizeof line);
    if (n <= 0) continue;
    const std::optional<ProcStat> fields = parseProcStat(std::string_view(line, static_cast<std::size_t>(n)));
    if (fields && fields->processGroup == group && fields->state != 'Z' && fields->state != 'X') ++count;
  }
  return count;
}

enum class Drained { forNow, atEnd, failed };

// Reads what the pipe holds, up to `reads` reads; the error of a failed
// read goes to `error`.
Drained readAvailable(int fd, CaptureBuffer& capture, int reads, Status& error) {
  char scratch[65536];
  for (int i = 0; i < reads; ++i) {
    std::span<char> room = capture.room();
    ssize_t n = room.empty() ? ::read(fd, scratch, sizeof scratch) : ::read(fd, room.data(), room.size());
    if (n > 0) {
      if (room.empty()) {
        capture.discard(static_cast<std::size_t>(n));
      } else {
        capture.commit(static_cast<std::size_t>(n));
      }
    } else if (n == 0) {
      return Drained::atEnd;
    } else if (errno == EAGAIN) {
      return Drained::forNow;
    } else if (errno != EINTR) {
      error = systemError("read", errno);
      return Drained::failed;
    }
  }
  return Drained::forNow;
}

// How often an ended run looks again whether its group has gone, since a
// process that does not hold the pipe ends without a word to the wait.
constexpr std::chrono::milliseconds endedGroupRecheck{100};

// Runs argv[0] with `argv`: found through PATH with `search`, else started
// from that very path.
RunResult runProcess(std::vector<std::string> argv, bool search, const RunOptions& options) {
  const std::string path = argv[0];
  // The control's end wakes the wait through this descriptor.
  ScopedFd wake;
  if (options.control) {
    wake = ScopedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return {{}, startError(path, systemError("eventfd", errno).text())};
  }
  const int wakeFd = wake.get();
  RunAttachment attachment(options.control, [wakeFd] {
    const std::uint64_t one = 1;
    // Fails only when the counter is full, and then it wakes the wait anyway.
    if (::write(wakeFd, &one, sizeof one) < 0) return;
  });
  if (std::optional<std::string> reason = attachment.endReason()) return endedBeforeStart(std::move(*reason));
  if (holdsNulByte(argv)) return {{}, startError(path, "invalid argument")};

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {{}, startError(path, systemError("pipe2", errno).text())};
  ScopedFd readEnd(ends[0]), writeEnd(ends[1]);
  // A larger pipe lets a busy child write on while the capture catches up:
  // fewer switches between the two. Only a hint; the default works too.
  ::fcntl(readEnd.get(), F_SETPIPE_SZ, 1 << 20);
  ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
  ScopedFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null.get() < 0) return {{}, startError(path, systemError("open /dev/null", errno).text())};

  SpawnActions actions;
  if (!actions.ok()) return {{}, startError(path, "posix_spawn_file_actions_init: failed")};
  int failed = ::posix_spawn_file_actions_adddup2(actions.get(), null.get(), 0);
  if (failed == 0) failed = ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 1);
  if (failed == 0) failed = ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 2);
  // Descriptors opened elsewhere without close-on-exec stay out of the child too.
  if (failed == 0) failed = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (failed != 0) return {{}, startError(path, systemError("posix_spawn_file_actions", failed).text())};

  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);

  // The daemon ignores SIGPIPE; the child gets the default back, as a
  // command started from a shell would have it. It leads a process group of
  // its own, which holds its whole tree.
  posix_spawnattr_t attributes;
  if (::posix_spawnattr_init(&attributes) != 0) return {{}, startError(path, "posix_spawnattr_init: failed")};
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // The daemon's own environment as it is, unless variables are added.
  std::vector<std::string> entries;
  std::vector<char*> environment;
  char** childEnvironment = environ;
  if (!options.environment.empty()) {
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    entries = withVariables(entries, options.environment);
    for (std::string& entry : entries) environment.push_back(entry.data());
    environment.push_back(nullptr);
    childEnvironment = environment.data();
  }

  pid_t child = 0;
  int spawnFailed =
      search ? ::posix_spawnp(&child, path.c_str(), actions.get(), &attributes, pointers.data(), childEnvironment)
             : ::posix_spawn(&child, path.c_str(), actions.get(), &attributes, pointers.data(), childEnvironment);
  ::posix_spawnattr_destroy(&attributes);
  // Only the child may hold the write end now, so the capture ends with it.
  writeEnd.reset();
  null.reset();
  if (spawnFailed != 0) return {{}, startError(path, systemMessage(static_cast<unsigned long>(spawnFailed)))};
  const RunClock::time_point deadline = runDeadline(options.timeLimit, RunClock::now());

  // Readable once the child has ended, which leaves it unreaped: until the
  // reaping below, its number, and so its group's, is given to no other
  // process, and signals to the group reach this run's tree alone. Where the
  // system has no such descriptor (before Linux 5.3), the end is looked for
  // each endedGroupRecheck.
  // (The system call itself: the C library's header of this version declares
  // its wrapper without C linkage.)
  ScopedFd processFd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  auto hasExited = [child] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
  };

  // The pipe is read as it fills, so the child never blocks on it; the run
  // ends when both the capture and the child have, or, once ended, when the
  // child and its group have.
  CaptureBuffer capture;
  Status readError;
  bool outputOpen = true, exited = false, killed = false;
  std::optional<RunEnding> ending;
  RunClock::time_point killDue;
  for (;;) {
    pollfd watched[3];
    int count = 0, pipeAt = -1, processAt = -1, wakeAt = -1;
    if (outputOpen) watched[pipeAt = count++] = {readEnd.get(), POLLIN, 0};
    if (!exited && processFd.valid()) watched[processAt = count++] = {processFd.get(), POLLIN, 0};
    if (!ending && wake.valid()) watched[wakeAt = count++] = {wake.get(), POLLIN, 0};
    RunClock::time_point now = RunClock::now();
    int timeout = -1;
    if (ending || (!exited && !processFd.valid())) {
      timeout = static_cast<int>(endedGroupRecheck.count());
    } else if (deadline != RunClock::time_point::max()) {
      timeout = millisecondsUntil(deadline, now);
    }
    if (::poll(watched, static_cast<nfds_t>(count), timeout) < 0 && errno != EINTR) {
      // Left to the blocking reap below.
      readError = systemError("poll", errno);
      break;
    }
    if (pipeAt >= 0 && watched[pipeAt].revents != 0) {
      if (readAvailable(readEnd.get(), capture, 16, readError) != Drained::forNow) outputOpen = false;
    }
    if (!exited) exited = processAt >= 0 ? watched[processAt].revents != 0 : hasExited();
    now = RunClock::now();
    if (!ending) {
      std::optional<std::string> reason;
      if (wakeAt >= 0 && watched[wakeAt].revents != 0) reason = attachment.endReason();
      if (reason || now >= deadline) {
        ending = RunEnding{reason ? EndCause::fromOutside : EndCause::timeLimit, reason.value_or(""),
                           liveProcessesOfGroup(child)};
        ::kill(-child, SIGTERM);
        // A stopped process takes the signal only once it goes on.
        ::kill(-child, SIGCONT);
        killDue = now + endingGrace;
      } else if (!outputOpen && exited) {
        break;
      }
    }
    if (ending) {
      if (!killed && now >= killDue) {
        ::kill(-child, SIGKILL);
        killed = true;
      }
      // The end of the pipe is not the end of the group: a process that does
      // not hold the pipe may outlast SIGTERM, and gets SIGKILL all the same.
      // One in uninterruptible sleep may outlast even that a while; past a
      // second grace the run returns without waiting for it.
      if (exited && (liveProcessesOfGroup(child) == 0 || now >= killDue + endingGrace)) break;
    }
  }
  // What an ended run's pipe still holds; a writer outside the group may
  // keep it open, but is not waited for.
  if (outputOpen) readAvailable(readEnd.get(), capture, 64, readError);

  Status waitError;
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  waitError = waited < 0 ? systemError("waitpid", errno) : waitStatusError(status);
  std::optional<std::uint32_t> exitCode;
  if (waited >= 0 && WIFEXITED(status)) exitCode = static_cast<std::uint32_t>(WEXITSTATUS(status));

  return finishedRun(std::move(waitError), std::move(readError), capture, exitCode, std::move(ending));
}

}  // namespace

RunResult runCaptured(std::string_view program, const std::vector<std::string>& args, const RunOptions& options) {
  return runGuarded([&] {
    std::vector<std::string> argv{std::string(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(std::move(argv), true, options);
  });
}

RunResult runInterpreter(std::string_view command, const RunOptions& options) {
  return runGuarded([&] { return runProcess({"/bin/sh", "-c", std::string(command)}, false, options); });
}

}  // namespace orbilet
