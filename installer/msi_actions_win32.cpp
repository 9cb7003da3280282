// The Windows installer's custom actions. Each runs orbilet-service.exe with
// the command line the package gives it (the action's CustomActionData) and
// writes what the program printed into the installer's log: an install that
// the folder check refuses fails with the check's own words, in the log of a
// silent install and in the dialog of one with a user interface.

#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <string>
#include <string_view>

namespace {

// install, start and stop are bounded themselves; this bounds a program that
// hangs all the same, so that the installer never waits for ever.
constexpr DWORD commandLimitMs = 180'000;
// What is read of the program's output: its messages, not a flood.
constexpr DWORD outputLimit = 64 * 1024;

std::wstring propertyOf(MSIHANDLE install, const wchar_t* name) {
  DWORD size = 0;
  wchar_t none[1] = L"";
  if (::MsiGetPropertyW(install, name, none, &size) != ERROR_MORE_DATA) return {};
  std::wstring value(size + 1, L'\0');
  size = static_cast<DWORD>(value.size());
  if (::MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) return {};
  value.resize(size);
  return value;
}

// Sends TEXT to the installer as it is. The installer formats a message, so
// brackets and braces go escaped ("[--name NAME]" would otherwise be read as
// a property and vanish).
void tell(MSIHANDLE install, INSTALLMESSAGE kind, const std::wstring& text) {
  std::wstring escaped;
  for (const wchar_t c : text) {
    if (c == L'[' || c == L']' || c == L'{' || c == L'}') {
      escaped += L"[\\";
      escaped += c;
      escaped += L']';
    } else {
      escaped += c;
    }
  }
  const MSIHANDLE record = ::MsiCreateRecord(0);
  if (record == 0) return;
  ::MsiRecordSetStringW(record, 0, escaped.c_str());
  ::MsiProcessMessage(install, kind, record);
  ::MsiCloseHandle(record);
}

std::wstring fromUtf8(std::string_view bytes) {
  if (bytes.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), size);
  return text;
}

std::wstring systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD size =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = size ? std::wstring(text, size) : L"error " + std::to_wstring(code);
  ::LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  return message;
}

struct Outcome {
  bool ran = false;
  DWORD exitCode = 0;
  std::wstring output;  // what the program printed, or why it did not run
};

// Runs COMMAND_LINE with its output going to a temporary file, which is read
// once the program has ended: no pipe to fill, nothing left to wait on.
Outcome runCommand(std::wstring commandLine) {
  Outcome outcome;
  wchar_t folder[MAX_PATH + 1];
  wchar_t path[MAX_PATH + 1];
  if (::GetTempPathW(MAX_PATH + 1, folder) == 0 || ::GetTempFileNameW(folder, L"orb", 0, path) == 0) {
    outcome.output = L"no temporary file for the output: " + systemMessage(::GetLastError());
    return outcome;
  }
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  const HANDLE output =
      ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (output == INVALID_HANDLE_VALUE) {
    outcome.output = L"no temporary file for the output: " + systemMessage(::GetLastError());
    return outcome;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process)) {
    outcome.output = L"could not start it: " + systemMessage(::GetLastError());
    ::CloseHandle(output);
    return outcome;
  }
  ::CloseHandle(process.hThread);
  if (::WaitForSingleObject(process.hProcess, commandLimitMs) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, ERROR_TIMEOUT);
    ::WaitForSingleObject(process.hProcess, 5'000);
    outcome.output = L"ended after " + std::to_wstring(commandLimitMs / 1000) + L" s without an answer\n";
  } else {
    outcome.ran = true;
    ::GetExitCodeProcess(process.hProcess, &outcome.exitCode);
  }
  ::CloseHandle(process.hProcess);
  // The program wrote through a copy of this handle, which shares its
  // position: the output starts at 0.
  std::string bytes(outputLimit, '\0');
  DWORD read = 0;
  ::SetFilePointer(output, 0, nullptr, FILE_BEGIN);
  if (!::ReadFile(output, bytes.data(), outputLimit, &read, nullptr)) read = 0;
  bytes.resize(read);
  ::CloseHandle(output);
  outcome.output = fromUtf8(bytes) + outcome.output;
  return outcome;
}

std::wstring trimmed(std::wstring text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == L'\n' || text[end - 1] == L'\r' || text[end - 1] == L' ')) --end;
  text.resize(end);
  return text;
}

UINT runServiceCommand(MSIHANDLE install, bool required) {
  const std::wstring commandLine = propertyOf(install, L"CustomActionData");
  if (commandLine.empty()) {
    tell(install, INSTALLMESSAGE_INFO, L"orbilet: a service action without a command line");
    return required ? ERROR_INSTALL_FAILURE : ERROR_SUCCESS;
  }
  tell(install, INSTALLMESSAGE_INFO, L"orbilet: running " + commandLine);
  const Outcome outcome = runCommand(commandLine);
  const std::wstring output = trimmed(outcome.output);
  if (outcome.ran && outcome.exitCode == 0) {
    if (!output.empty()) tell(install, INSTALLMESSAGE_INFO, L"orbilet: " + output);
    return ERROR_SUCCESS;
  }
  std::wstring failure = L"orbilet-service failed";
  if (outcome.ran) failure += L" (exit code " + std::to_wstring(outcome.exitCode) + L")";
  if (!output.empty()) failure += L":\n" + output;
  if (!required) {
    tell(install, INSTALLMESSAGE_INFO, L"orbilet: " + failure);
    return ERROR_SUCCESS;
  }
  tell(install, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), failure);
  return ERROR_INSTALL_FAILURE;
}

bool exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

// A step the install cannot go on without: its failure fails the install.
extern "C" __declspec(dllexport) UINT __stdcall RunServiceCommand(MSIHANDLE install) {
  return runServiceCommand(install, true);
}

// A step whose failure is logged and the install goes on (stopping a service
// that is not running, removing one that is gone).
extern "C" __declspec(dllexport) UINT __stdcall TryServiceCommand(MSIHANDLE install) {
  return runServiceCommand(install, false);
}

// Before the files are installed: notes for RemoveNewSampleTasks the sample
// task file, and its folder, that this install is about to create. Only
// those: a task file or a folder that is there already is never taken away.
extern "C" __declspec(dllexport) UINT __stdcall NoteNewSampleTasks(MSIHANDLE install) {
  std::wstring folder = propertyOf(install, L"TASKDIR");
  if (folder.empty()) return ERROR_SUCCESS;
  if (folder.back() != L'\\') folder += L'\\';
  std::wstring created;
  if (!exists(folder + L"orbilet.ini")) created = folder + L"orbilet.ini";
  if (!exists(folder)) created += L"\n" + folder;
  ::MsiSetPropertyW(install, L"RemoveNewSampleTasks", created.c_str());
  return ERROR_SUCCESS;
}

// When an install is rolled back: removes what NoteNewSampleTasks noted, one
// path a line (a folder ends in a backslash, and goes only when empty). The
// installer leaves a file it may never remove, such as the task file, where
// it is otherwise.
extern "C" __declspec(dllexport) UINT __stdcall RemoveNewSampleTasks(MSIHANDLE install) {
  const std::wstring paths = propertyOf(install, L"CustomActionData");
  std::size_t start = 0;
  while (start < paths.size()) {
    std::size_t end = paths.find(L'\n', start);
    if (end == std::wstring::npos) end = paths.size();
    const std::wstring path = paths.substr(start, end - start);
    start = end + 1;
    if (path.empty()) continue;
    const bool removed = path.back() == L'\\' ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
    tell(install, INSTALLMESSAGE_INFO,
         (removed ? L"orbilet: removed " : L"orbilet: could not remove ") + path +
             (removed ? L"" : L": " + systemMessage(::GetLastError())));
  }
  return ERROR_SUCCESS;
}
