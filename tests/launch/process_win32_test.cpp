// The launcher against the real interpreter (under Wine in the cross build).

#include <windows.h>

#include <gtest/gtest.h>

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
  for (const Case& c : cases) {
    RunResult result = interpret(c.command);
    EXPECT_EQ(result.out.text(), c.out) << c.command;
    EXPECT_EQ(errorText(result.error), c.error) << c.command;
    ASSERT_TRUE(result.exitCode.has_value()) << c.command;
    EXPECT_EQ(*result.exitCode, c.exitCode) << c.command;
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

}  // namespace
}  // namespace orbilet
