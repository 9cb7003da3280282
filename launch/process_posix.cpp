// Natively the interpreter is the POSIX shell: runInterpreter(x) runs
// /bin/sh -c x. Standard input comes from /dev/null; standard output and
// standard error share one pipe; every descriptor of ours is opened close-on-
// exec and the spawn closes all others, so the child holds nothing else.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "base/scoped_fd_posix.h"
#include "base/system_error.h"
#include "launch/capture_buffer.h"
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

// Reads the pipe to its end; gives the error of a failed read.
Status readToEnd(int fd, CaptureBuffer& capture) {
  char scratch[65536];
  for (;;) {
    std::span<char> room = capture.room();
    ssize_t n = room.empty() ? ::read(fd, scratch, sizeof scratch) : ::read(fd, room.data(), room.size());
    if (n > 0) {
      if (room.empty()) {
        capture.discard(static_cast<std::size_t>(n));
      } else {
        capture.commit(static_cast<std::size_t>(n));
      }
    } else if (n == 0) {
      return Status::success();
    } else if (errno != EINTR) {
      return systemError("read", errno);
    }
  }
}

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

// Runs argv[0] with `argv`: found through PATH with `search`, else started
// from that very path.
RunResult runProcess(std::vector<std::string> argv, bool search) {
  const std::string path = argv[0];
  if (holdsNulByte(argv)) return {{}, startError(path, "invalid argument")};

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {{}, startError(path, systemError("pipe2", errno).text())};
  ScopedFd readEnd(ends[0]), writeEnd(ends[1]);
  // A larger pipe lets a busy child write on while the capture catches up:
  // fewer switches between the two. Only a hint; the default works too.
  ::fcntl(readEnd.get(), F_SETPIPE_SZ, 1 << 20);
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
  // command started from a shell would have it.
  posix_spawnattr_t attributes;
  if (::posix_spawnattr_init(&attributes) != 0) return {{}, startError(path, "posix_spawnattr_init: failed")};
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  pid_t child = 0;
  int spawnFailed = search ? ::posix_spawnp(&child, path.c_str(), actions.get(), &attributes, pointers.data(), environ)
                           : ::posix_spawn(&child, path.c_str(), actions.get(), &attributes, pointers.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  // Only the child may hold the write end now, so the capture ends with it.
  writeEnd.reset();
  null.reset();
  if (spawnFailed != 0) return {{}, startError(path, systemMessage(static_cast<unsigned long>(spawnFailed)))};

  // A pipe can be read to its end before the wait: the child never blocks on
  // a full pipe, and the run ends when both the capture and the child have.
  CaptureBuffer capture;
  Status readError = readToEnd(readEnd.get(), capture);

  Status waitError;
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  waitError = waited < 0 ? systemError("waitpid", errno) : waitStatusError(status);
  std::optional<std::uint32_t> exitCode;
  if (waited >= 0 && WIFEXITED(status)) exitCode = static_cast<std::uint32_t>(WEXITSTATUS(status));

  return finishedRun(std::move(waitError), std::move(readError), capture, exitCode);
}

}  // namespace

RunResult runCaptured(std::string_view program, const std::vector<std::string>& args) {
  return runGuarded([&] {
    std::vector<std::string> argv{std::string(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(std::move(argv), true);
  });
}

RunResult runInterpreter(std::string_view command) {
  return runGuarded([&] { return runProcess({"/bin/sh", "-c", std::string(command)}, false); });
}

}  // namespace orbilet
