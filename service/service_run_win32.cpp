// The service itself: hands the process to the service manager and, while
// the service runs, runs the daemon in the service's folder.

#include <windows.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/no_destructor.h"
#include "base/scoped_handle_win32.h"
#include "base/utf.h"
#include "daemon/fleet_files.h"
#include "daemon/log.h"
#include "daemon/process_daemon.h"
#include "daemon/rolling_log.h"
#include "service/folder_access.h"
#include "service/service_control.h"
#include "service/service_control_win32.h"
#include "service/service_run.h"

namespace orbilet {
namespace {

using namespace std::chrono_literals;

// Shorter than the 30 s wait hint that report() gives with the stop pending, so the wait for the
// runs ends before that hint lapses.
constexpr auto runsLimit = 20s;

// The service itself: one per process, made by runService and never
// destroyed, as the service manager's threads, the log's writer and the
// runs' detached threads use it while the process ends.
struct Service {
  ServiceOptions options;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  ScopedHandle stopRequested;
  std::unique_ptr<RollingLog> log;
};
// The service manager calls serviceMain and control, and neither is handed this object, so both
// reach it here. runService sets it before the dispatcher starts, so neither finds it null.
Service* service = nullptr;

// A nonzero `specific` wins over `exitCode`: with serviceLogUnwritable, the Win32 code becomes
// ERROR_SERVICE_SPECIFIC_ERROR and the reason goes in the second field. Stop and shutdown are
// accepted only while running, so none is delivered during the start.
void report(DWORD state, DWORD exitCode = NO_ERROR, DWORD specific = 0) {
  service->status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  service->status.dwCurrentState = state;
  service->status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  service->status.dwWin32ExitCode = specific != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : exitCode;
  service->status.dwServiceSpecificExitCode = specific;
  service->status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 30000;
  ++service->status.dwCheckPoint;
  ::SetServiceStatus(service->handle, &service->status);
}

// Runs on the dispatcher's thread, not serviceMain's. It only sets the event and returns at once;
// serviceMain wakes and does the slow work of stopping.
DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  if (code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_SHUTDOWN) {
    ::SetEvent(service->stopRequested.get());
    return NO_ERROR;
  }
  if (code == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  service->handle = ::RegisterServiceCtrlHandlerExW(utf8ToWide(service->options.name).c_str(), control, nullptr);
  if (service->handle == nullptr) return;
  report(SERVICE_START_PENDING);
  // The service manager starts services in System32 (Wine in C:\windows).
  if (!::SetCurrentDirectoryW(utf8ToWide(service->options.dir).c_str())) {
    report(SERVICE_STOPPED, NO_ERROR, serviceFolderMissing);
    return;
  }
  setLogFormat(service->options.daemon.logFormat);
  service->log = std::make_unique<RollingLog>(folderLogFiles(), service->options.logSize, service->options.logFiles);
  if (!service->log->open().ok()) {
    report(SERVICE_STOPPED, NO_ERROR, serviceLogUnwritable);
    return;
  }
  setLogWriter([log = service->log.get()](std::string_view line) { log->write(line); });
  // As the console daemon refuses them at its start; install has checked
  // them already, but a file may have gone or changed since.
  if (Status refused = checkFleetFiles(service->options.daemon.fleet); !refused.ok()) {
    logEventMessage(LogLevel::error, "service_error", {{"reason", refused.error()}}, refused.error().text(), true);
    report(SERVICE_STOPPED, NO_ERROR, serviceSettingsRefused);
    return;
  }
  // The Event Log hears of the daemon's life from its first line on.
  RunFailedListener runFailed = reportToEventLog(service->options.name, service->options.dir);
  if (Status failed = startDaemon(service->options.daemon, std::move(runFailed)); !failed.ok()) {
    logEventMessage(LogLevel::error, "service_error", {{"reason", failed.error()}}, failed.error().text(), true);
    stopRuns();
    report(SERVICE_STOPPED, NO_ERROR, serviceDaemonFailed);
    return;
  }
  for (const std::string& fault : accessFaults(service->options.dir, programPath())) {
    logEvent(LogLevel::warning, "warning", {{"reason", fault}},
             "Warning: %s: whoever can change what this service runs can run anything as LocalSystem", fault);
  }
  report(SERVICE_RUNNING);
  ::WaitForSingleObject(service->stopRequested.get(), INFINITE);
  report(SERVICE_STOP_PENDING);
  const int going = stopRuns();
  logEvent(LogLevel::info, "stopping", {{"count", going}}, "Stopping: %d runs in progress", going);
  awaitRuns(runsLimit);
  // What the last runs came due for, for the next start.
  finishStateFile();
  logEventMessage(LogLevel::info, "stopped", {}, "Stopped.", true);
  report(SERVICE_STOPPED);
}

}  // namespace

int runService(const ServiceOptions& options, std::ostream& err) {
  static NoDestructor<Service> made(
      Service{options, nullptr, {}, ScopedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), nullptr});
  service = made.get();
  std::wstring name = utf8ToWide(options.name);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    err << "orbilet-service: 'run' is for the service manager, which starts the installed service with it; "
           "use 'orbilet-service start'\n";
    return 2;
  }
  return 0;
}

}  // namespace orbilet
