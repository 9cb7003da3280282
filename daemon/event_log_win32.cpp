// The Event Log through advapi32: the source's registry key, and
// ReportEventW.

#include <windows.h>

#include "base/system_error.h"
#include "base/utf.h"
#include "daemon/event_log.h"

namespace orbilet {

namespace {

// What one insert may hold, in UTF-16 units: ReportEventW takes up to 31,839
// characters a string.
constexpr std::size_t mostPerInsert = 31000;

WORD typeOf(EventType type) {
  switch (type) {
    case EventType::information:
      return EVENTLOG_INFORMATION_TYPE;
    case EventType::warning:
      return EVENTLOG_WARNING_TYPE;
    case EventType::error:
      return EVENTLOG_ERROR_TYPE;
  }
  // Reached only by a value outside the enumeration, since the switch names each enumerator.
  return EVENTLOG_INFORMATION_TYPE;
}

// Owns the handle from RegisterEventSourceW and gives it back on destruction; a copy would
// deregister the same handle twice, so copying is deleted.
class WindowsEventLog final : public EventLog {
 public:
  explicit WindowsEventLog(HANDLE source) : source_(source) {}
  ~WindowsEventLog() override { ::DeregisterEventSource(source_); }
  WindowsEventLog(const WindowsEventLog&) = delete;
  WindowsEventLog& operator=(const WindowsEventLog&) = delete;

  void report(const EventKind& kind, const std::vector<std::string>& strings) override {
    // One slot for each insert the kind declares: missing strings stay empty and extra ones are
    // ignored, so runFailedEvent passes six whatever the caller gave.
    std::vector<std::wstring> wide(kind.inserts);
    for (std::size_t i = 0; i < wide.size() && i < strings.size(); ++i) {
      wide[i] = utf8ToWide(strings[i]);
      if (wide[i].size() > mostPerInsert) {
        // Not between the two halves of a surrogate pair.
        std::size_t cut = mostPerInsert;
        // A high surrogate at index 30999 would lose its partner at 31000, so the cut moves down
        // to 30999 and the pair is dropped whole.
        if (cut > 0 && wide[i][cut - 1] >= 0xD800 && wide[i][cut - 1] <= 0xDBFF) --cut;
        wide[i].resize(cut);
        // The dots bring a cut string to at most 31,003 units, still under the system's limit.
        wide[i] += L"...";
      }
    }
    // These pointers borrow from `wide`, so they are gathered only once its strings are final, and
    // `wide` must stay unchanged until ReportEventW returns.
    std::vector<const wchar_t*> pointers;
    for (const std::wstring& text : wide) pointers.push_back(text.c_str());
    ::ReportEventW(source_, typeOf(kind.type), 0, kind.id, nullptr, static_cast<WORD>(pointers.size()), 0,
                   pointers.empty() ? nullptr : pointers.data(), nullptr);
  }

 private:
  HANDLE source_;
};

}  // namespace

Status registerEventSource(const std::string& source, const std::string& messageFile) {
  HKEY key = nullptr;
  const std::wstring path = utf8ToWide(eventSourceKey(source));
  LONG result = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                  nullptr, &key, nullptr);
  if (result != ERROR_SUCCESS) return systemError("RegCreateKeyExW HKLM\\" + eventSourceKey(source), result);
  std::wstring file = utf8ToWide(messageFile);
  if (file.empty()) {
    // The call returns the length without the terminating NUL, so the second resize trims the
    // buffer to the path itself.
    file.resize(32768);
    file.resize(::GetModuleFileNameW(nullptr, file.data(), static_cast<DWORD>(file.size())));
  }
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size is in bytes and counts the terminating NUL: a path of 20 units is written as 42
  // bytes.
  result = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                            static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  // The second value is written only after the first succeeded, so `result` keeps the first
  // failure until the key is closed and it can be reported.
  if (result == ERROR_SUCCESS) {
    result =
        ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  ::RegCloseKey(key);
  if (result != ERROR_SUCCESS) return systemError("RegSetValueExW HKLM\\" + eventSourceKey(source), result);
  return Status::success();
}

Status unregisterEventSource(const std::string& source) {
  const LONG result = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, utf8ToWide(eventSourceKey(source)).c_str());
  // A missing key counts as success, so removing a registration twice does no harm.
  if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
    return systemError("RegDeleteKeyW HKLM\\" + eventSourceKey(source), result);
  }
  return Status::success();
}

Expected<std::unique_ptr<EventLog>> openEventLog(const std::string& source) {
  HANDLE handle = ::RegisterEventSourceW(nullptr, utf8ToWide(source).c_str());
  if (handle == nullptr) return lastSystemError("RegisterEventSourceW " + source);
  // From here the object owns the handle and closes it.
  return std::unique_ptr<EventLog>(std::make_unique<WindowsEventLog>(handle));
}

}  // namespace orbilet
