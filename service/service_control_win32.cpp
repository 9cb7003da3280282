// The service manager's side of orbilet-service: install, uninstall, start,
// stop and status, and the command that picks one or the service itself.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/system_error.h"
#include "base/utf.h"
#include "daemon/event_log.h"
#include "daemon/task_file.h"
#include "service/folder_access.h"
#include "service/service_control.h"
#include "service/service_control_win32.h"
#include "service/service_run.h"

namespace orbilet {
namespace {

using namespace std::chrono_literals;

// A service manager or service handle.
struct ServiceHandleCloser {
  // unique_ptr calls this only for a handle that is not null, so a failed open closes nothing.
  void operator()(SC_HANDLE handle) const noexcept { ::CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// The longest wait for a start or a stop to settle. The message in stopAndWait spells out the 30
// s, so the two have to change together.
constexpr auto settleLimit = 30s;

// Gives the exit status as well as printing, so that a command can end with `return fail(...)`.
int fail(std::ostream& err, const Error& error) {
  err << "orbilet-service: " << error.text() << '\n';
  return 1;
}

Expected<ServiceHandle> openManager(DWORD access) {
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) return lastSystemError("OpenSCManager");
  return manager;
}

// The manager's handle closes on return, while the service's stays valid without it. Nothing here
// looks at what the service runs; commands that change one go through openOrbiletService.
Expected<ServiceHandle> openService(const ServiceOptions& options, DWORD access) {
  Expected<ServiceHandle> manager = openManager(SC_MANAGER_CONNECT);
  if (!manager) return manager.error();
  ServiceHandle service(::OpenServiceW(manager->get(), utf8ToWide(options.name).c_str(), access));
  if (!service) return lastSystemError("OpenService " + options.name);
  return service;
}

// This form of the status also carries the process id, which stateText prints for a running
// service.
Expected<SERVICE_STATUS_PROCESS> queryStatus(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed)) {
    return lastSystemError("QueryServiceStatusEx");
  }
  return status;
}

// endsWait and statusExitCode are handed dwCurrentState as Windows gives it, so the header's own
// numbers must equal the system's. A mismatch stops the build here.
static_assert(serviceStopped == SERVICE_STOPPED && serviceStartPending == SERVICE_START_PENDING &&
              serviceStopPending == SERVICE_STOP_PENDING && serviceRunning == SERVICE_RUNNING &&
              serviceContinuePending == SERVICE_CONTINUE_PENDING && servicePausePending == SERVICE_PAUSE_PENDING &&
              servicePaused == SERVICE_PAUSED);

// Polls until the state ends the wait after `command` (see endsWait) or the
// deadline has passed, and gives the last state read.
Expected<SERVICE_STATUS_PROCESS> awaitState(SC_HANDLE service, ServiceAction command,
                                            std::chrono::steady_clock::time_point deadline) {
  while (true) {
    Expected<SERVICE_STATUS_PROCESS> status = queryStatus(service);
    // The state is read before the clock is looked at, so there is at least one reading even when
    // the deadline has already passed. Running out of time is not an error here: the caller has to
    // check which state it got.
    if (!status || endsWait(command, status->dwCurrentState) || std::chrono::steady_clock::now() > deadline) {
      return status;
    }
    std::this_thread::sleep_for(100ms);
  }
}

// The command line the service manager starts `service` with.
Expected<std::string> registeredCommandLine(SC_HANDLE service, const std::string& name) {
  // The first call is meant to fail and only sets needed. The strings lie in the same buffer
  // behind the structure, so its size differs from service to service, and lpBinaryPathName is
  // good only while the buffer lives. The maximum keeps room for the structure itself if needed
  // stays 0.
  DWORD needed = 0;
  ::QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<BYTE> buffer(std::max<DWORD>(needed, sizeof(QUERY_SERVICE_CONFIGW)));
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed)) {
    return lastSystemError("QueryServiceConfig " + name);
  }
  return wideToUtf8(config->lpBinaryPathName != nullptr ? config->lpBinaryPathName : L"");
}

std::string stateText(const SERVICE_STATUS_PROCESS& status) {
  switch (status.dwCurrentState) {
    case SERVICE_RUNNING:
      return "running (process " + std::to_string(status.dwProcessId) + ")";
    case SERVICE_START_PENDING:
      return "starting";
    case SERVICE_STOP_PENDING:
      return "stopping";
    case SERVICE_PAUSED:
      return "paused";
    case SERVICE_STOPPED:
      // This code says that the real one is the service's own, kept in the second field. With 2
      // there, the text is "stopped: exit code 2, " followed by what serviceExitText gives for 2.
      if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
        return "stopped: exit code " + std::to_string(status.dwServiceSpecificExitCode) + ", " +
               serviceExitText(status.dwServiceSpecificExitCode);
      }
      // Any other code but NO_ERROR is a Windows error, so the system's own text explains it.
      if (status.dwWin32ExitCode != NO_ERROR) {
        return "stopped: " +
               systemError("exit code " + std::to_string(status.dwWin32ExitCode), status.dwWin32ExitCode).text();
      }
      return "stopped";
    // The two pending states around a pause end up here: state 5 reads "in state 5".
    default:
      return "in state " + std::to_string(status.dwCurrentState);
  }
}

// Makes a path absolute from the current folder; the path need not exist. If Windows cannot
// resolve it, it comes back unchanged.
std::string fullPath(const std::string& path) {
  const std::wstring wide = utf8ToWide(path);
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    // The result is the length without the terminator when the path fits, and the size needed with
    // it when it does not. A full path of 300 characters gives 301 against the first 260, the
    // buffer grows to 301, and the second round gives 300, which is less than the size and ends
    // the loop.
    const DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0) return path;
    if (n < out.size()) {
      out.resize(n);
      return wideToUtf8(out);
    }
    out.resize(n);
  }
}

// The service `options.name`, opened for `access`, when it runs
// orbilet-service's `run`; any other service is left alone. `registered`,
// when given, receives the settings it runs with.
Expected<ServiceHandle> openOrbiletService(const ServiceOptions& options, DWORD access,
                                           ServiceOptions* registered = nullptr) {
  // The right to read the configuration is added to what the caller asks for, since the check
  // below needs the registered command line.
  Expected<ServiceHandle> service = openService(options, access | SERVICE_QUERY_CONFIG);
  if (!service) return service.error();
  Expected<std::string> line = registeredCommandLine(service->get(), options.name);
  if (!line) return line.error();
  // The service is judged by its command line and this program's path, not by its name. Without
  // settings from that line the handle is never given out, so a mistyped --name cannot stop or
  // delete some other service.
  std::optional<ServiceOptions> settings = serviceRunOptions(*line, programPath());
  if (!settings) return Error(options.name + " is not an orbilet service");
  if (registered != nullptr) *registered = std::move(*settings);
  return service;
}

// INVALID_FILE_ATTRIBUTES has all bits set, the directory bit too, so without the first test a
// missing path would pass for a folder.
bool isFolder(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(utf8ToWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Not the opposite of isFolder: for a missing path both are false.
bool isFile(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(utf8ToWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Why CreateService refused a name that no service has: another service has
// it as its display name, and install gives every service of a folder the
// same display name. That service is named, and said to be orbilet's for the
// folder when its command line is orbilet-service's `run` there.
Error displayNameTaken(SC_HANDLE manager, const std::string& display, const ServiceOptions& options) {
  // The length comes back without the terminator, hence the extra character below. A name of 7
  // characters needs a buffer of 8, and the second call sets size to 7 again for the final resize.
  DWORD size = 0;
  const std::wstring wideDisplay = utf8ToWide(display);
  ::GetServiceKeyNameW(manager, wideDisplay.c_str(), nullptr, &size);
  std::wstring key(std::size_t{size} + 1, L'\0');
  size = static_cast<DWORD>(key.size());
  if (!::GetServiceKeyNameW(manager, wideDisplay.c_str(), key.data(), &size)) {
    return Error("CreateService " + options.name + ": the display name \"" + display +
                 "\" is another service's, which cannot be found: " + lastSystemError("GetServiceKeyName").text());
  }
  key.resize(size);
  const std::string other = wideToUtf8(key);
  // openService takes the name from its options, so the other service is opened through a copy
  // that carries its name.
  ServiceOptions existing = options;
  existing.name = other;
  bool orbilets = false;
  // If the other service cannot be opened or its command line not read, orbilets stays false and
  // the general message at the end is used.
  if (Expected<ServiceHandle> service = openService(existing, SERVICE_QUERY_CONFIG)) {
    const Expected<std::string> line = registeredCommandLine(service->get(), other);
    orbilets = line && isServiceRunCommandLine(*line, programPath());
  }
  if (orbilets) {
    return Error("the service " + other + " already runs orbilet in " + options.dir + "; uninstall it (--name " +
                 other + ") before installing another for the folder");
  }
  return Error("CreateService " + options.name + ": the service " + other + " already has the display name \"" +
               display + "\"");
}

// The options are a copy because their paths are made absolute in place before the service's
// command line is built from them. The checks all come before CreateServiceW, so a refusal leaves
// no service behind, though --secure-folder may by then have changed the folder's list.
int install(ServiceOptions options, std::ostream& out, std::ostream& err) {
  for (const std::string& note : options.notes) out << "Note: " << note << '\n';
  // fullPath keeps a trailing backslash, which the loop further down removes: "C:\\jobs\\" becomes
  // "C:\\jobs", so both spellings lead to the same display name. It stops at three characters,
  // because "C:\\" without its backslash is no longer the root.
  options.dir = fullPath(options.dir.empty() ? "." : options.dir);
  // The service runs in its folder: a relative name is taken from where install was run.
  for (std::string* path :
       {&options.daemon.metricsFile, &options.daemon.fleet.passwordFile, &options.daemon.fleet.caFile}) {
    if (!path->empty()) *path = fullPath(*path);
  }
  while (options.dir.size() > 3 && options.dir.back() == '\\') options.dir.pop_back();
  // Before the folder is looked at: Windows does not find one whose path is too long.
  if (Status refused = checkServiceFolder(options.dir, options.logFiles); !refused.ok()) {
    return fail(err, refused.error());
  }
  if (!isFolder(options.dir)) return fail(err, Error("--dir: no such folder: " + options.dir));
  std::vector<std::string> faults = accessFaults(options.dir, programPath());
  // The list is replaced only when there is a fault; a folder that passes keeps its own, even with
  // --secure-folder.
  if (!faults.empty() && options.secureFolder) {
    if (Status failed = secureFolder(options.dir); !failed.ok()) return fail(err, failed.error());
    out << "Secured " << options.dir << ": full control for Administrators and SYSTEM, read and execute for Users\n";
    // Checked again because only options.dir has been given a new list. The program may lie in
    // another folder, whose faults remain and still refuse the install.
    faults = accessFaults(options.dir, programPath());
  }
  if (!faults.empty()) {
    err << "orbilet-service: refusing to install: the service would run as LocalSystem, and\n";
    for (const std::string& fault : faults) err << "  " << fault << '\n';
    err << "Make the folder writable by administrators only, or install with --secure-folder.\n";
    return 1;
  }
  // The cluster's password: whoever can read it can act as the fleet in etcd.
  if (const std::string& secret = options.daemon.fleet.passwordFile; !secret.empty()) {
    // --secure-folder is no remedy here. It lets Users read what inherits from the folder, so a
    // password file that takes its rights from there is refused.
    if (const std::vector<std::string> readers = secretFaults(secret); !readers.empty()) {
      err << "orbilet-service: refusing to install: the cluster's password is not kept secret:\n";
      for (const std::string& fault : readers) err << "  " << fault << '\n';
      err << "Let only Administrators, SYSTEM and the installing account read the password file.\n";
      return 1;
    }
  }
  Expected<ServiceHandle> manager = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!manager) return fail(err, manager.error());
  // openOrbiletService later reads this line back from the service manager, to recognise the
  // service and to recover its settings.
  const std::wstring commandLine = utf8ToWide(serviceCommandLine(programPath(), options));
  const std::wstring display = utf8ToWide("orbilet (" + options.dir + ")");
  // No account is named, which makes the service run as LocalSystem. The full access lets the same
  // handle set the description and the failure actions below; setting a restart action takes the
  // right to start the service.
  ServiceHandle service(
      ::CreateServiceW(manager->get(), utf8ToWide(options.name).c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, options.autoStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
                       SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    // Read before anything else, since a later system call could replace the code.
    const DWORD code = ::GetLastError();
    // This code is about the display name. A service that already has the name itself gives
    // ERROR_SERVICE_EXISTS, for which the system's text below is enough.
    if (code == ERROR_DUPLICATE_SERVICE_NAME) {
      return fail(err, displayNameTaken(manager->get(), wideToUtf8(display), options));
    }
    return fail(err, systemError("CreateService " + options.name, code));
  }
  std::wstring text = L"Runs the tasks of orbilet.ini in its folder at the times they name.";
  SERVICE_DESCRIPTIONW description{text.data()};
  ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description);
  // Restarted after a minute, twice; the count starts again after a day.
  SC_ACTION actions[2] = {{SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  // The period is in seconds, 86400 for a day, while the delays in actions are in milliseconds.
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = 2;
  failure.lpsaActions = actions;
  if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return fail(err, lastSystemError("ChangeServiceConfig2 " + options.name));
  }
  // The source of its events, under the service's name, with this program
  // for their texts. Installed without it, the service's events still
  // reach the log, but Event Viewer cannot show their texts.
  if (Status registered = registerEventSource(options.name, programPath()); !registered.ok()) {
    err << "orbilet-service: warning: Event Viewer will not show the texts of the service's events: "
        << registered.error().text() << '\n';
  }
  out << "Installed service " << options.name << " for " << options.dir << '\n';
  // Installed all the same: the file may well be saved there next.
  if (!isFile(options.dir + "\\" + std::string(taskFileName))) {
    err << "orbilet-service: warning: " << options.dir << " holds no " << taskFileName
        << ": the service runs nothing until one is saved there\n";
  }
  return 0;
}

int stopAndWait(SC_HANDLE service, std::ostream& err) {
  // Taken before the stop is sent, so the time ControlService itself blocks counts towards the
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + settleLimit;
  SERVICE_STATUS status{};
  if (!::ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    const DWORD code = ::GetLastError();
    // A stop already under way is waited for like this one.
    const bool stopping = code == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && [&] {
      // Windows gives the same code for a service that is still starting, so the state has to tell
      // the two apart. Only STOP_PENDING is waited for; otherwise the error is reported.
      const Expected<SERVICE_STATUS_PROCESS> now = queryStatus(service);
      return now && now->dwCurrentState == SERVICE_STOP_PENDING;
    }();
    // A service that is not active is no failure: awaitState reads STOPPED the first time and
    // returns.
    if (code != ERROR_SERVICE_NOT_ACTIVE && !stopping) return fail(err, systemError("ControlService", code));
  }
  Expected<SERVICE_STATUS_PROCESS> settled = awaitState(service, ServiceAction::stop, deadline);
  if (!settled) return fail(err, settled.error());
  // awaitState also returns when the time is up, so only this test tells a stopped service from a
  // slow one.
  if (settled->dwCurrentState != SERVICE_STOPPED) return fail(err, Error("the service did not stop within 30 s"));
  return 0;
}

// The order is stop, delete, clean up. After DeleteService has succeeded, trouble with the event
// source or the metrics file is only a warning, and the status stays 0.
int uninstall(const ServiceOptions& options, std::ostream& out, std::ostream& err) {
  // Filled from the service's command line while it is still registered. The metrics file is found
  // from these settings, not from the options of the uninstall command.
  ServiceOptions registered;
  Expected<ServiceHandle> service =
      openOrbiletService(options, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS, &registered);
  if (!service) return fail(err, service.error());
  Expected<SERVICE_STATUS_PROCESS> status = queryStatus(service->get());
  if (status && status->dwCurrentState != SERVICE_STOPPED) {
    if (int failed = stopAndWait(service->get(), err)) return failed;
  }
  if (!::DeleteService(service->get())) return fail(err, lastSystemError("DeleteService " + options.name));
  out << "Removed service " << options.name << '\n';
  if (Status removed = unregisterEventSource(options.name); !removed.ok()) {
    err << "orbilet-service: warning: the service's event source stays registered: " << removed.error().text() << '\n';
  }
  // Once the service has stopped, so that nothing writes it again; a reader
  // of the folder would otherwise report the last figures for ever.
  if (const std::string metrics = serviceMetricsFile(registered); !metrics.empty()) {
    if (::DeleteFileW(utf8ToWide(metrics).c_str())) {
      out << "Removed the metrics file " << metrics << '\n';
    } else if (const DWORD code = ::GetLastError(); code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      err << "orbilet-service: warning: the metrics file stays: " << systemError("DeleteFile " + metrics, code).text()
          << '\n';
    }
  }
  return 0;
}

// Succeeds only if the service is seen running within the limit. One that runs already is an
// error, since StartServiceW refuses it.
int start(const ServiceOptions& options, std::ostream& out, std::ostream& err) {
  Expected<ServiceHandle> service = openOrbiletService(options, SERVICE_START | SERVICE_QUERY_STATUS);
  if (!service) return fail(err, service.error());
  const auto deadline = std::chrono::steady_clock::now() + settleLimit;
  if (!::StartServiceW(service->get(), 0, nullptr)) return fail(err, lastSystemError("StartService " + options.name));
  // StartServiceW returns while the service is still starting, so its success does not yet mean
  // that the service runs.
  Expected<SERVICE_STATUS_PROCESS> settled = awaitState(service->get(), ServiceAction::start, deadline);
  if (!settled) return fail(err, settled.error());
  // Printed whatever the state, so a service that stopped during its start shows its exit code.
  // One still starting at the deadline reads "starting" and gives 1.
  out << options.name << ": " << stateText(*settled) << '\n';
  return settled->dwCurrentState == SERVICE_RUNNING ? 0 : 1;
}

// Stopping a service that is already stopped succeeds, because stopAndWait accepts that state.
int stop(const ServiceOptions& options, std::ostream& out, std::ostream& err) {
  Expected<ServiceHandle> service = openOrbiletService(options, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service) return fail(err, service.error());
  if (int failed = stopAndWait(service->get(), err)) return failed;
  out << options.name << ": stopped\n";
  return 0;
}

int status(const ServiceOptions& options, std::ostream& out, std::ostream& err) {
  // Opened without the check of openOrbiletService: this command changes nothing, needs only the
  // right to query, and answers for any service of that name.
  Expected<ServiceHandle> service = openService(options, SERVICE_QUERY_STATUS);
  if (!service) return fail(err, service.error());
  Expected<SERVICE_STATUS_PROCESS> current = queryStatus(service->get());
  if (!current) return fail(err, current.error());
  out << options.name << ": " << stateText(*current) << '\n';
  return statusExitCode(current->dwCurrentState);
}

}  // namespace

// The path of the running program, which install registers and openOrbiletService compares with.
// If Windows cannot give it, n is 0 and the result is empty.
std::string programPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A path that does not fit is cut and n equals the buffer's size. The size needed is not told,
    // unlike in fullPath, so the buffer doubles: 260, 520, 1040.
    if (n < path.size()) {
      path.resize(n);
      return wideToUtf8(path);
    }
    path.resize(path.size() * 2);
  }
}

// The status each command gives becomes the program's exit status. main answers help and version
// before it calls this, so they have no work here and fall through to 2.
int runServiceCommand(const ServiceOptions& options, std::ostream& out, std::ostream& err) {
  switch (options.action) {
    case ServiceAction::install:
      return install(options, out, err);
    case ServiceAction::uninstall:
      return uninstall(options, out, err);
    case ServiceAction::start:
      return start(options, out, err);
    case ServiceAction::stop:
      return stop(options, out, err);
    case ServiceAction::status:
      return status(options, out, err);
    case ServiceAction::run:
      return runService(options, err);
    case ServiceAction::help:
    case ServiceAction::version:
      break;
  }
  return 2;
}

}  // namespace orbilet
