// The Windows launcher: the program (the interpreter as any other) is looked
// up through PATH and PATHEXT, started with the NUL device as standard input
// and one anonymous pipe for standard output and standard error, and the pipe
// is read on a thread of its own (an anonymous pipe takes no overlapped
// reads) while the caller waits for the process. Each run has a Job Object
// of its own: the program is created suspended, put in the job and only then
// resumed, so every process it starts is in the job from its first
// instruction. The job holds no limit: in particular not
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, so that the runs of a daemon or a
// service that ends go on alone.

#include <windows.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <thread>

#include "base/command_line.h"
#include "base/mutex.h"
#include "base/scoped_handle_win32.h"
#include "base/system_error.h"
#include "base/utf.h"
#include "launch/capture_buffer.h"
#include "launch/code_page.h"
#include "launch/environment_block.h"
#include "launch/interpreter.h"
#include "launch/output_text.h"
#include "launch/process.h"
#include "launch/program_lookup.h"
#include "launch/run_result.h"

namespace orbilet {

namespace {

class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (initialized_) ::DeleteProcThreadAttributeList(get());
  }
  // The child is to inherit these handles only: with the plain inheritance
  // flag it would also take every other inheritable handle of the daemon,
  // such as the pipe ends of runs starting beside it, and hold their
  // captures open until it ends.
  Status initialize(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return systemError("InitializeProcThreadAttributeList", ::GetLastError());
    storage_ = std::make_unique<char[]>(size);
    if (!::InitializeProcThreadAttributeList(get(), 1, 0, &size))
      return systemError("InitializeProcThreadAttributeList", ::GetLastError());
    initialized_ = true;
    if (!::UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                     nullptr, nullptr))
      return systemError("UpdateProcThreadAttribute", ::GetLastError());
    return Status::success();
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get()); }

 private:
  std::unique_ptr<char[]> storage_;
  bool initialized_ = false;
};

class SystemLookup : public LookupSystem {
 public:
  std::optional<std::string> variable(std::string_view name) const override {
    std::wstring wideName = utf8ToWide(name);
    std::wstring value(256, L'\0');
    for (;;) {
      ::SetLastError(ERROR_SUCCESS);
      DWORD size = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
      if (size == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      if (size < value.size()) return wideToUtf8(std::wstring_view(value.data(), size));
      value.resize(size);
    }
  }

  bool exists(const std::string& path) const override {
    BY_HANDLE_FILE_INFORMATION info;
    return identify(path, 0, info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  }

  bool sameFile(const std::string& a, const std::string& b) const override {
    BY_HANDLE_FILE_INFORMATION x, y;
    return identify(a, FILE_FLAG_OPEN_REPARSE_POINT, x) && identify(b, FILE_FLAG_OPEN_REPARSE_POINT, y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
  }

 private:
  static bool identify(const std::string& path, DWORD flags, BY_HANDLE_FILE_INFORMATION& info) {
    ScopedHandle file(::CreateFileW(utf8ToWide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
    return file && ::GetFileInformationByHandle(file.get(), &info);
  }
};

// The daemon's environment with `variables` in it (a Unicode block).
Expected<std::u16string> daemonEnvironment(const std::vector<std::pair<std::string, std::string>>& variables) {
  const EnvironmentStrings strings(::GetEnvironmentStringsW());
  if (strings == nullptr) return systemError("GetEnvironmentStringsW", ::GetLastError());
  const std::vector<std::u16string> entries =
      appendVariables(splitEnvironmentBlock(reinterpret_cast<const char16_t*>(strings.get())), variables);
  std::string systemRoot = SystemLookup().variable("SYSTEMROOT").value_or("");
  return environmentBlock(childEnvironment(entries, utf8ToUtf16(systemRoot)));
}

// Reads the pipe to its end, which comes when every holder of the write end
// has closed it; a successful read of no bytes is not the end.
Status readToEnd(HANDLE pipe, CaptureBuffer& capture) {
  char scratch[65536];
  for (;;) {
    std::span<char> room = capture.room();
    char* target = room.empty() ? scratch : room.data();
    DWORD size = room.empty() ? sizeof scratch : static_cast<DWORD>(std::min<std::size_t>(room.size(), 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(pipe, target, size, &got, nullptr)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return Status::success();
      return systemError("ReadFile", code);
    }
    if (room.empty()) {
      capture.discard(got);
    } else {
      capture.commit(got);
    }
  }
}

Status duplicateInheritable(HANDLE source, ScopedHandle& target) {
  HANDLE self = ::GetCurrentProcess();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(self, source, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return systemError("DuplicateHandle", ::GetLastError());
  target = ScopedHandle(copy);
  return Status::success();
}

// Inheritable handles exist only from their duplication until just after
// the start. The handle list keeps them out of every other child; the lock
// keeps them out also where the list is not honoured, and is never held
// while a child runs.
Mutex inheritableWindow;

struct Started {
  ScopedHandle process;
  Status error;
  // The system's code when CreateProcessW itself refused; 0 otherwise.
  DWORD refusal = 0;
  // The process's first thread, suspended until its process is in the job.
  ScopedHandle thread{};
};

// A start refused for want of memory or system resources, or by the
// system's own internal failure (seen from Wine under a load of starts),
// started nothing: it may be asked again a moment later without running
// anything twice.
bool mayStartLater(DWORD refusal) {
  switch (refusal) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_INTERNAL_ERROR:
      return true;
    default:
      return false;
  }
}

// The pauses before a start refused that way is asked again.
constexpr DWORD startPausesMs[] = {100, 1000};

Started start(const std::string& path, std::wstring& commandLine, const std::u16string& environment, HANDLE nul,
              HANDLE writeEnd) EXCLUDES(inheritableWindow) {
  MutexLock hold(inheritableWindow);
  ScopedHandle childIn, childOut, childErr;
  Status failed = duplicateInheritable(nul, childIn);
  if (failed.ok()) failed = duplicateInheritable(writeEnd, childOut);
  if (failed.ok()) failed = duplicateInheritable(writeEnd, childErr);
  if (!failed.ok()) return {{}, startError(path, failed.error().text())};
  HANDLE inherited[] = {childIn.get(), childOut.get(), childErr.get()};
  AttributeList attributes;
  if (Status e = attributes.initialize(inherited, 3); !e.ok()) return {{}, startError(path, e.error().text())};

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = childIn.get();
  info.StartupInfo.hStdOutput = childOut.get();
  info.StartupInfo.hStdError = childErr.get();
  info.lpAttributeList = attributes.get();
  PROCESS_INFORMATION process{};
  std::wstring application = utf8ToWide(path);
  std::u16string block = environment;
  if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, block.data(),
                        nullptr, &info.StartupInfo, &process)) {
    const DWORD refusal = ::GetLastError();
    return {{}, startError(path, systemMessage(refusal)), refusal};
  }
  return {ScopedHandle(process.hProcess), Status::success(), 0, ScopedHandle(process.hThread)};
}

// Puts the suspended process in `job` and lets it run; on failure it is
// ended before it ran an instruction.
Status enterJobAndResume(const std::string& path, HANDLE job, const Started& started) {
  if (!::AssignProcessToJobObject(job, started.process.get())) {
    const Error failed = startError(path, systemError("AssignProcessToJobObject", ::GetLastError()).text());
    ::TerminateProcess(started.process.get(), 1);
    return failed;
  }
  if (::ResumeThread(started.thread.get()) == static_cast<DWORD>(-1)) {
    const Error failed = startError(path, systemError("ResumeThread", ::GetLastError()).text());
    ::TerminateJobObject(job, 1);
    return failed;
  }
  return Status::success();
}

// The processes of `job` that have not ended; 0 when that cannot be learnt.
std::size_t activeProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr))
    return 0;
  return accounting.ActiveProcesses;
}

// Waits for `target` until `deadline` or, when there is one, the `wake`
// event: WAIT_OBJECT_0 for the target, WAIT_OBJECT_0 + 1 for the wake,
// WAIT_TIMEOUT at the deadline, WAIT_FAILED.
DWORD waitWithin(HANDLE target, HANDLE wake, RunClock::time_point deadline) {
  HANDLE handles[] = {target, wake};
  for (;;) {
    const RunClock::time_point now = RunClock::now();
    const DWORD patience =
        deadline == RunClock::time_point::max() ? INFINITE : static_cast<DWORD>(millisecondsUntil(deadline, now));
    const DWORD waited = ::WaitForMultipleObjects(wake ? 2 : 1, handles, FALSE, patience);
    // A wait shorter than a far deadline is begun again.
    if (waited == WAIT_TIMEOUT && RunClock::now() < deadline) continue;
    return waited;
  }
}

// The exit code goes to `exitCode` when it could be learnt.
Status awaitExit(HANDLE process, std::optional<std::uint32_t>& exitCode) {
  DWORD waited = ::WaitForSingleObject(process, INFINITE);
  if (waited == WAIT_FAILED) return systemError("WaitForSingleObject", ::GetLastError());
  if (waited != WAIT_OBJECT_0)
    return Error("WaitForSingleObject: returned " + std::to_string(waited) + " before the process ended");
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return systemError("GetExitCodeProcess", ::GetLastError());
  exitCode = code;
  if (code == 0) return Status::success();
  return Error(exitStatusText(code));
}

}  // namespace

// Large pages on Windows need a privilege a daemon does not have.
void preferLargePages(char*, std::size_t) noexcept {}

namespace {

// Runs `program`, looked up, with `commandLine`; with `decodeOutput`, its
// output is taken from the interpreter's code page into UTF-8.
RunResult runProcess(std::string_view program, const std::string& commandLine, bool decodeOutput,
                     const RunOptions& options) {
  // The control's end wakes the wait through this event.
  ScopedHandle wake;
  if (options.control) {
    wake = ScopedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!wake) return {{}, Error("launch: " + systemError("CreateEventW", ::GetLastError()).text())};
  }
  const HANDLE wakeEvent = wake.get();
  RunAttachment attachment(options.control, [wakeEvent] { ::SetEvent(wakeEvent); });
  if (std::optional<std::string> reason = attachment.endReason()) return endedBeforeStart(std::move(*reason));

  Expected<std::string> path = lookUpProgram(program, SystemLookup());
  if (!path) return {{}, path.error()};
  // Quoting adds no NUL byte: one in the line came in with an argument.
  if (commandLine.find('\0') != std::string::npos) return {{}, startError(*path, "invalid argument")};
  std::wstring wideLine = utf8ToWide(commandLine);
  Expected<std::u16string> environment = daemonEnvironment(options.environment);
  if (!environment) return {{}, startError(*path, environment.error().text())};

  HANDLE readHandle = nullptr, writeHandle = nullptr;
  if (!::CreatePipe(&readHandle, &writeHandle, nullptr, 0))
    return {{}, startError(*path, systemError("CreatePipe", ::GetLastError()).text())};
  ScopedHandle readEnd(readHandle), writeEnd(writeHandle);
  ScopedHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul) return {{}, startError(*path, systemError("CreateFileW NUL", ::GetLastError()).text())};
  ScopedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return {{}, startError(*path, systemError("CreateJobObjectW", ::GetLastError()).text())};
  // Set once the capture has been read to its end.
  ScopedHandle captureRead(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!captureRead) return {{}, startError(*path, systemError("CreateEventW", ::GetLastError()).text())};

  CaptureBuffer capture;
  Status readError;
  std::thread reader;
  try {
    reader = std::thread([&] {
      // Nothing may escape a run's thread: the capture itself never throws,
      // and a failure to build an error text leaves the run's other outcome.
      try {
        readError = readToEnd(readEnd.get(), capture);
      } catch (const std::exception&) {
      }
      ::SetEvent(captureRead.get());
    });
  } catch (const std::exception& e) {
    return {{}, startError(*path, std::string("reader thread: ") + e.what())};
  }

  Started started;
  for (std::size_t attempt = 0;; ++attempt) {
    try {
      started = start(*path, wideLine, *environment, nul.get(), writeEnd.get());
    } catch (const std::exception& e) {
      started = {{}, startError(*path, e.what())};
    }
    if (started.error.ok() || attempt == std::size(startPausesMs) || !mayStartLater(started.refusal)) break;
    ::Sleep(startPausesMs[attempt]);
  }
  // From here only the child holds the write end, so the capture ends with it.
  writeEnd.reset();
  nul.reset();
  if (started.error.ok()) started.error = enterJobAndResume(*path, job.get(), started);
  if (!started.error.ok()) {
    reader.join();
    return {{}, std::move(started.error)};
  }
  const RunClock::time_point deadline = runDeadline(options.timeLimit, RunClock::now());

  // The run lasts until the process has ended and the capture has been read
  // to its end (a process it started may hold the pipe after it), or until
  // its deadline or its control ends it first.
  DWORD waited = waitWithin(started.process.get(), wakeEvent, deadline);
  if (waited == WAIT_OBJECT_0) waited = waitWithin(captureRead.get(), wakeEvent, deadline);
  std::optional<RunEnding> ending;
  bool endedWhileGoing = false;
  if (waited == WAIT_TIMEOUT || waited == WAIT_OBJECT_0 + 1) {
    std::optional<std::string> reason = waited == WAIT_TIMEOUT ? std::nullopt : attachment.endReason();
    endedWhileGoing = ::WaitForSingleObject(started.process.get(), 0) == WAIT_TIMEOUT;
    // There is no polite request to send first: a console's Ctrl+C or
    // Ctrl+Break would reach every process of the console, the daemon's
    // own included, and a window's close message reaches no console
    // program. The tree ends at once.
    ending = RunEnding{reason ? EndCause::fromOutside : EndCause::timeLimit, reason.value_or(""),
                       activeProcesses(job.get())};
    ::TerminateJobObject(job.get(), 1);
  }
  std::optional<std::uint32_t> exitCode;
  Status waitError = awaitExit(started.process.get(), exitCode);
  if (endedWhileGoing) exitCode.reset();
  reader.join();
  RunResult result = finishedRun(std::move(waitError), std::move(readError), capture, exitCode, std::move(ending));
  if (decodeOutput) {
    // Learnt once the command has ended, so that a `chcp` the command ran
    // in the daemon's console is the code page its output is read in.
    const unsigned codePage = interpreterOutputCodePage();
    result.out = outputToUtf8(std::move(result.out), codePage, capture.cut() || capture.overflowed(),
                              [codePage](std::string_view piece) { return decodeCodePage(codePage, piece); });
  }
  return result;
}

}  // namespace

RunResult runCaptured(std::string_view program, const std::vector<std::string>& args, const RunOptions& options) {
  return runGuarded([&] {
    std::vector<std::string> argv{std::string(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(program, buildCommandLine(argv), false, options);
  });
}

RunResult runInterpreter(std::string_view command, const RunOptions& options) {
  return runGuarded([&] { return runProcess(interpreterName, interpreterCommandLine(command), true, options); });
}

}  // namespace orbilet
