// The launcher against the real interpreter (under Wine in the cross build).

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "launch/process.h"

namespace orbilet {
namespace {

namespace fs = std::filesystem;

RunResult interpret(const std::string& command) { return runInterpreter(command); }

std::string errorText(const Status& error) { return error.ok() ? "(none)" : error.error().text(); }

// A fresh directory under the temporary one, removed at the end.
class Scratch {
 public:
  Scratch() : path_(fs::temp_directory_path() / ("orbilet-launcher-" + std::to_string(::GetCurrentProcessId()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& bytes) const {
    fs::path file = path_ / fs::u8path(name);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

 private:
  fs::path path_;
};

// Sets a variable of this process for one scope, then restores it.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t old[32768];
    DWORD size = ::GetEnvironmentVariableW(name, old, 32768);
    if (size > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) old_ = std::wstring(old, size);
    ::SetEnvironmentVariableW(name, value);
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

class ScopedDirectory {
 public:
  explicit ScopedDirectory(const fs::path& path) : old_(fs::current_path()) { fs::current_path(path); }
  ~ScopedDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// The table runs twice: as it always has, and with a control and a time limit
// that nothing reaches, which change nothing.
TEST(ProcessWin32, RunsTheInterpreter) {
  struct Case {
    std::string command;
    std::string out;
    std::string error;
    long long exitCode;
  } cases[] = {
      {"echo hello world", "hello world\r\n", "(none)", 0},
      {"echo printed& exit 1", "printed\r\n", "exit status 1", 1},
      {"exit 65535", "", "exit status 65535", 65535},
      {"exit 65536", "", "exit status 0x10000", 65536},
      {"echo \"a & b\"", "\"a & b\"\r\n", "(none)", 0},
      {"echo out& echo err 1>&2", "out\r\nerr \r\n", "(none)", 0},
      // Written in the console's code page, given back in UTF-8.
      {"echo caf\xC3\xA9 \xC3\xBC"
       "ber",
       "caf\xC3\xA9 \xC3\xBC"
       "ber\r\n",
       "(none)", 0},
  };
  for (bool limited : {false, true}) {
    for (const Case& c : cases) {
      RunControl control;
      RunResult result = limited
                             ? runInterpreter(c.command, {.timeLimit = std::chrono::minutes(10), .control = &control})
                             : interpret(c.command);
      EXPECT_EQ(result.out.text(), c.out) << c.command;
      EXPECT_EQ(errorText(result.error), c.error) << c.command;
      ASSERT_TRUE(result.exitCode.has_value()) << c.command;
      EXPECT_EQ(*result.exitCode, c.exitCode) << c.command;
      EXPECT_FALSE(result.ended.has_value()) << c.command;
      EXPECT_EQ(control.waitFinished(std::chrono::nanoseconds(0)), limited);
      control.end("too late");
    }
  }
}

// Output that is UTF-8 already (here the bytes of a UTF-8 file, which `type`
// copies as they are), as after a `chcp 65001` or from a program that writes
// UTF-8 whatever the code page, is given back as it is.
TEST(ProcessWin32, OutputInUtf8IsKeptAsItIs) {
  Scratch scratch;
  const std::string text = "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\r\n";
  fs::path file = scratch.write("utf8.txt", text);
  RunResult result = interpret("type \"" + file.string() + "\"");
  EXPECT_EQ(result.out.text(), text);
  EXPECT_EQ(errorText(result.error), "(none)");
}

// The user's AutoRun command (here one that answers only this process's
// runs, so that nothing else of the prefix sees it) stays out of a run.
// Wine's interpreter reads no AutoRun value, so there this holds either way;
// tests/e2e/test_command_output.py shows the line the interpreter gets.
TEST(ProcessWin32, RunsNoAutoRunCommand) {
  const wchar_t* key = L"Software\\Microsoft\\Command Processor";
  const wchar_t autoRun[] = L"if defined ORBILET_AUTORUN_PROBE echo AUTORUN& exit /b 7";
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, key, L"AutoRun", REG_SZ, autoRun, sizeof autoRun), ERROR_SUCCESS);
  struct Removed {
    const wchar_t* key;
    ~Removed() { ::RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"AutoRun"); }
  } removed{key};
  ScopedVariable probe(L"ORBILET_AUTORUN_PROBE", L"1");
  RunResult result = interpret("echo task");
  EXPECT_EQ(result.out.text(), "task\r\n");
  EXPECT_EQ(errorText(result.error), "(none)");
}

TEST(ProcessWin32, RefusesANulByteBeforeStarting) {
  RunResult result = interpret(std::string("echo a\0b", 8));
  EXPECT_EQ(result.out.text(), "");
  std::string text = errorText(result.error);
  EXPECT_EQ(text.rfind("start ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("\\cmd.exe: invalid argument")) << text;
}

// Any other program gets its arguments quoted by the C run-time's rules; the
// interpreter, run this way, reads them as they stand in its line.
TEST(ProcessWin32, OtherProgramsGetQuotedArguments) {
  RunResult run = runCaptured("cmd", {"/c", "echo", "a b", "c\"d"});
  EXPECT_EQ(run.out.text(), "\"a b\" c\\\"d\r\n");
  EXPECT_EQ(errorText(run.error), "(none)");
}

TEST(ProcessWin32, RunsAQuotedProgramPathWithABlank) {
  Scratch scratch;
  fs::path script = scratch.write("my dir/hello.bat", "@echo hello from bat %1\r\n");
  RunResult result = interpret("\"" + script.string() + "\" -q");
  EXPECT_EQ(result.out.text(), "hello from bat -q\r\n");
  EXPECT_EQ(errorText(result.error), "(none)");
}

TEST(ProcessWin32, CapturesFiftyMegabytes) {
  Scratch scratch;
  std::string line(1022, 'a');
  line += "\r\n";
  std::string bytes;
  for (int i = 0; i < 50 * 1024; ++i) bytes += line;
  fs::path file = scratch.write("big.txt", bytes);
  RunResult result = interpret("type \"" + file.string() + "\"");
  EXPECT_EQ(errorText(result.error), "(none)");
  EXPECT_EQ(result.out.size(), bytes.size());
  EXPECT_TRUE(result.out.text() == bytes);
}

TEST(ProcessWin32, RefusesACmdPlantedInTheWorkingDirectory) {
  Scratch scratch;
  scratch.write("cmd.exe", "not the interpreter");
  ScopedDirectory inside(scratch.path());
  RunResult refused = interpret("echo hi");
  EXPECT_EQ(refused.out.text(), "");
  EXPECT_EQ(errorText(refused.error), "launch: \"cmd\": cannot run executable found relative to current directory");

  ScopedVariable noDefault(L"NoDefaultCurrentDirectoryInExePath", L"");
  RunResult allowed = interpret("echo hi");
  EXPECT_EQ(allowed.out.text(), "hi\r\n");
  EXPECT_EQ(errorText(allowed.error), "(none)");
}

TEST(ProcessWin32, EnvironmentReachesTheLookupAndTheChild) {
  {
    ScopedVariable pathExt(L"PATHEXT", L";");
    RunResult result = interpret("echo hi");
    EXPECT_EQ(errorText(result.error), "launch: \"cmd\": executable file not found in %PATH%");
  }
  ScopedVariable probe(L"ORBILET_PROBE", L"from the daemon");
  RunResult result = interpret("echo %ORBILET_PROBE%");
  EXPECT_EQ(result.out.text(), "from the daemon\r\n");
  EXPECT_EQ(errorText(result.error), "(none)");
}

// Variables given with the run replace the daemon's of the same name in any
// case; cmd compares them with the text of its own line, in UTF-16 both.
TEST(ProcessWin32, VariablesOfTheRunReachTheChild) {
  ScopedVariable probe(L"orbilet_probe", L"from the daemon");
  RunOptions options;
  options.environment = {{"ORBILET_PROBE", "given"}, {"ORBILET_TEXT", "caf\xC3\xA9 \xE2\x86\x92 \"q\""}};
  RunResult result =
      runInterpreter("echo %ORBILET_PROBE%& if \"%ORBILET_TEXT:\"=%\"==\"caf\xC3\xA9 \xE2\x86\x92 q\" echo same",
                     options);
  EXPECT_EQ(result.out.text(), "given\r\nsame\r\n");
  EXPECT_EQ(errorText(result.error), "(none)");
  RunResult plain = interpret("echo %ORBILET_PROBE%");
  EXPECT_EQ(plain.out.text(), "from the daemon\r\n");
}

TEST(ProcessWin32, ShortRunEndsBesideALongOne) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point longEnd;
  std::thread longRun([&] {
    interpret("ping -n 4 127.0.0.1 >nul");
    longEnd = Clock::now();
  });
  RunResult shortRun = interpret("echo short");
  Clock::time_point shortEnd = Clock::now();
  longRun.join();
  EXPECT_EQ(shortRun.out.text(), "short\r\n");
  EXPECT_LT(shortEnd + std::chrono::seconds(1), longEnd);
}

// The numbers of the processes named ping.exe, from a snapshot of the
// system's process list.
std::vector<DWORD> pingProcesses() {
  std::vector<DWORD> found;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (::_wcsicmp(entry.szExeFile, L"ping.exe") == 0) found.push_back(entry.th32ProcessID);
  }
  ::CloseHandle(snapshot);
  return found;
}

using Clock = std::chrono::steady_clock;

// Waits until a ping.exe that was not there `before` runs, and opens it to
// wait for its end; null when none comes within 60 s.
HANDLE newPing(const std::vector<DWORD>& before) {
  const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < giveUp) {
    for (DWORD pid : pingProcesses()) {
      if (std::find(before.begin(), before.end(), pid) != before.end()) continue;
      if (HANDLE ping = ::OpenProcess(SYNCHRONIZE, FALSE, pid)) return ping;
    }
    ::Sleep(20);
  }
  return nullptr;
}

// The command's child starts a grandchild that hangs; ended by a time limit
// or from another thread, the whole job goes, with the output printed before.
TEST(ProcessWin32, AnEndedRunEndsItsWholeJob) {
  struct Case {
    const char* command;
    bool byLimit;
    std::size_t ended;
  } cases[] = {
      // The interpreter, the two under it and ping.
      {"echo started& cmd /c cmd /c ping -n 600 127.0.0.1 >nul", true, 4},
      {"echo started& cmd /c cmd /c ping -n 600 127.0.0.1 >nul", false, 4},
      // The interpreter has ended; ping, started in the background, holds the pipe.
      {"echo started& start /b ping -n 600 127.0.0.1 >nul", true, 1},
  };
  for (const Case& c : cases) {
    const std::vector<DWORD> before = pingProcesses();
    RunControl control;
    RunResult run;
    const Clock::time_point begin = Clock::now();
    std::thread running([&] {
      run = c.byLimit ? runInterpreter(c.command, {.timeLimit = std::chrono::seconds(3)})
                      : runInterpreter(c.command, {.control = &control});
    });
    HANDLE ping = newPing(before);
    EXPECT_NE(ping, nullptr) << c.command;
    if (!c.byLimit) control.end("ended to start its next run");
    running.join();
    const Clock::duration took = Clock::now() - begin;
    if (ping) {
      EXPECT_EQ(::WaitForSingleObject(ping, 10000), WAIT_OBJECT_0) << c.command;
      ::CloseHandle(ping);
    }
    if (c.byLimit) {
      EXPECT_GE(took, std::chrono::milliseconds(2900)) << c.command;
    }
    EXPECT_LT(took, std::chrono::seconds(30)) << c.command;
    ASSERT_TRUE(run.ended.has_value()) << c.command;
    EXPECT_EQ(run.ended->cause, c.byLimit ? EndCause::timeLimit : EndCause::fromOutside) << c.command;
    EXPECT_EQ(run.ended->processesEnded, c.ended) << c.command;
    const std::string count = std::to_string(c.ended);
    EXPECT_EQ(errorText(run.error), c.byLimit ? "ended after its time limit: " + count + " processes ended"
                                              : "ended to start its next run: " + count + " processes ended");
    EXPECT_EQ(run.out.text(), "started\r\n") << c.command;
  }
}

TEST(ProcessWin32, EndedBeforeItStartsARunDoesNotStart) {
  Scratch scratch;
  const fs::path marker = scratch.path() / "started.txt";
  RunControl control;
  control.end("orbilet is stopping");
  RunResult run = runInterpreter("echo x> \"" + marker.string() + "\"", {.control = &control});
  ASSERT_TRUE(run.ended.has_value());
  EXPECT_EQ(run.ended->processesEnded, 0u);
  EXPECT_EQ(errorText(run.error), "orbilet is stopping: 0 processes ended");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(control.waitFinished(std::chrono::nanoseconds(0)));
}

}  // namespace
}  // namespace orbilet
