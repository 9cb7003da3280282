// The event source's registration, read back from the registry, and the
// message file compiled into orbilet-service.exe, read as Event Viewer
// reads it: FormatMessageW from the program with each event's ID and
// strings.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf.h"
#include "daemon/event_log.h"

namespace orbilet {
namespace {

// A program of the build folder; the test programs are in its "tests"
// folder.
std::wstring programPath(const wchar_t* name) {
  // The buffer has room for the longest path Windows allows; the returned length, which leaves out
  // the terminator, then cuts off the unused rest.
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  // The first cut takes off the test program's name and the second its folder:
  // C:\build\tests\t.exe becomes C:\build\tests, then C:\build.
  for (int up = 0; up < 2; ++up) path.resize(path.find_last_of(L"\\/"));
  return path + L"\\" + name;
}

// The event's text as Event Viewer shows it, without the line end the
// message file puts after each message.
std::string eventText(HMODULE module, const EventKind& kind, const std::vector<std::string>& strings) {
  // All strings are converted before an address is taken. A push_back that grows the vector moves
  // its strings, and a short string keeps its characters inside itself, so an address taken
  // earlier could dangle. The vector must also outlive the FormatMessageW call, which reads
  // through these addresses.
  std::vector<std::wstring> wide;
  for (const std::string& text : strings) wide.push_back(utf8ToWide(text));
  std::vector<DWORD_PTR> arguments;
  for (const std::wstring& text : wide) arguments.push_back(reinterpret_cast<DWORD_PTR>(text.c_str()));
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text and stores its address in
  // `buffer`, which is why the pointer's own address is passed, cast to the parameter's type.
  // FORMAT_MESSAGE_ARGUMENT_ARRAY makes it read the last parameter as an array, %1 being the first
  // element.
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                       module, kind.id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                       reinterpret_cast<wchar_t*>(&buffer), 0, reinterpret_cast<va_list*>(arguments.data()));
  // A failed lookup comes back as text, so the caller's comparison fails and shows the ID.
  if (length == 0) return "(no message " + std::to_string(kind.id) + ")";
  std::wstring text(buffer, length);
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return wideToUtf8(text);
}

// The strings go into a message by position, so their order in a case matters: for a failed run it
// is command, reason, schedule, due time, exit code, output. The \xC3\xA9 case checks that text
// beyond ASCII survives the way to UTF-16 and back.
TEST(EventLog, EachEventsTextComesFromThePrograms) {
  struct Case {
    EventKind kind;
    std::vector<std::string> strings;
    std::string text;
  } cases[] = {
      {startedEvent,
       {"orbilet 1.0.0 (abc1234)", "C:\\jobs", "12"},
       "orbilet started: orbilet 1.0.0 (abc1234), in C:\\jobs, with 12 tasks."},
      {stoppedEvent, {"C:\\jobs"}, "orbilet in C:\\jobs stopped."},
      {runFailedEvent,
       {"backup.cmd", "exit code 2", "0 2 * * *", "2027/01/04 02:00:00", "2", "copied 3 files\r\ndisk full"},
       "A run of backup.cmd failed: exit code 2\r\n\r\nSchedule: 0 2 * * *\r\nDue: 2027/01/04 02:00:00\r\n"
       "Exit code: 2\r\n\r\nThe last lines of its output:\r\ncopied 3 files\r\ndisk full"},
      {clockStepEvent,
       {"Clock moved forward by 3h00m00s (sleep or clock change)"},
       "The clock stepped: Clock moved forward by 3h00m00s (sleep or clock change)"},
      {runsMissedEvent,
       {"Missed 2 runs of [0 * * * *] -> a.cmd"},
       "Runs were missed: Missed 2 runs of [0 * * * *] -> a.cmd"},
      {lateRunEvent,
       {"Late run of [0 * * * *] -> a.cmd"},
       "A missed run was made up late: Late run of [0 * * * *] -> a.cmd"},
      {taskRefusedEvent, {"line 3: bad minute"}, "A task line was refused: line 3: bad minute"},
      {taskFileEvent, {"access denied"}, "The task file could not be read: access denied"},
      {otherWarningEvent, {"Warning: some text \xC3\xA9"}, "Warning: some text \xC3\xA9"},
      {otherErrorEvent, {"Error running x: y"}, "Error running x: y"},
  };
  for (const wchar_t* program : {L"orbilet-service.exe", L"orbilet.exe"}) {
    // Loading as a data file maps the program for reading its resources without running its code.
    const HMODULE module = ::LoadLibraryExW(programPath(program).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    for (const Case& c : cases) {
      // The kind's own count has to agree with the strings given here, since FormatMessageW gets
      // no array length.
      EXPECT_EQ(c.strings.size(), c.kind.inserts) << c.kind.id;
      EXPECT_EQ(eventText(module, c.kind, c.strings), c.text) << c.kind.id << " " << wideToUtf8(program);
    }
    ::FreeLibrary(module);
  }
}

// Reads a text value and passes its registry type out through `type`. A failed query, also one for
// a value over 2048 bytes, gives "(none)".
std::wstring registryString(HKEY key, const wchar_t* name, DWORD* type) {
  std::wstring value(1024, L'\0');
  DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (::RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS) {
    return L"(none)";
  }
  // The size comes back in bytes, and a stored string may or may not include its terminator, so
  // trailing nulls are stripped.
  value.resize(size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

TEST(EventLog, TheSourceIsRegisteredAndRemoved) {
  // The process ID keeps test programs running at the same time off each other's key.
  const std::string source = "orbilet-test-" + std::to_string(::GetCurrentProcessId());
  const std::wstring key = utf8ToWide(eventSourceKey(source));
  ASSERT_TRUE(registerEventSource(source, "C:\\Program Files\\orbilet\\orbilet-service.exe").ok());
  // Again, as a second install of the same name does: replaced.
  ASSERT_TRUE(registerEventSource(source, "C:\\orbilet\\orbilet-service.exe").ok());
  HKEY opened = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &opened), ERROR_SUCCESS);
  DWORD type = 0;
  EXPECT_EQ(wideToUtf8(registryString(opened, L"EventMessageFile", &type)), "C:\\orbilet\\orbilet-service.exe");
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  DWORD types = 0;
  // The query reads this as the buffer's size in bytes, so it must be set before the call.
  DWORD size = sizeof types;
  EXPECT_EQ(::RegQueryValueExW(opened, L"TypesSupported", nullptr, &type, reinterpret_cast<BYTE*>(&types), &size),
            ERROR_SUCCESS);
  // The three flags are 1, 2 and 4, so the value must be 7; starting `types` at 0 keeps a failed
  // read from passing.
  EXPECT_EQ(types, static_cast<DWORD>(EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE));
  ::RegCloseKey(opened);

  EXPECT_TRUE(unregisterEventSource(source).ok());
  // ERROR_FILE_NOT_FOUND shows that the key itself is gone, not just its values.
  EXPECT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &opened), ERROR_FILE_NOT_FOUND);
  // Gone already: no failure.
  EXPECT_TRUE(unregisterEventSource(source).ok());
}

}  // namespace
}  // namespace orbilet
