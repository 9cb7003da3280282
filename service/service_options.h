#pragma once
// The command line of orbilet-service, read with every input passed in:
//
//   orbilet-service install [--name NAME] [--dir DIR] [--log-size BYTES] [--log-files N] [--start auto|demand]
//                           [--secure-folder] [--metrics FILE] [--log-format text|json] [--time-limit DURATION]
//                           [--overlap allow|skip|replace] [--catch-up none|once]
//                           [--catch-up-within DURATION] [the hooks' options] [the fleet's options]
//   orbilet-service uninstall [--name NAME]
//   orbilet-service start|stop|status [--name NAME]
//   orbilet-service --help | --version
//   orbilet-service run --name NAME --dir DIR [--log-size BYTES] [--log-files N] [--metrics FILE]
//                       [--log-format text|json]
//                       [--time-limit DURATION] [--overlap allow|skip|replace] [--catch-up none|once]
//                       [--catch-up-within DURATION] [the hooks' options] [the fleet's options]
//
// and the service's own command line, which the service manager starts it
// with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "daemon/daemon_options.h"

namespace orbilet {

enum class ServiceAction { help, version, install, uninstall, start, stop, status, run };

struct ServiceOptions {
  ServiceAction action = ServiceAction::help;
  std::string name = "orbilet";
  // The folder the service runs in; empty when not given (install takes the
  // working directory).
  std::string dir;
  std::uint64_t logSize = 10 << 20;
  int logFiles = 8;
  bool autoStart = true;
  bool secureFolder = false;
  // What the daemon is given: the metrics file, the tasks' default
  // settings and the fleet.
  DaemonOptions daemon;
  // What was taken other than as written, one line each, for the output.
  std::vector<std::string> notes;
};

inline constexpr std::uint64_t minLogSize = 64 << 10;
inline constexpr int maxLogFiles = 100;

// The options of the arguments after the program's name; an error naming the
// fault for a usage error. "--opt value" and "--opt=value" are both read; an
// option the command does not take is refused. The daemon's options
// (--metrics, the tasks' settings and the fleet's) are read as the daemon
// reads them. `install` refuses a '%' in --name, --dir and every value passed
// on to the daemon: the service manager expands %VARIABLE% in a service's
// command line, so "C:\jobs\%OS%" would be checked as given and run as
// "C:\jobs\Windows_NT".
//
// A --dir that ends in a double quote is what cmd's completion gives for
// `--dir "C:\jobs\"`: by the C run-time's rules the backslash keeps the
// quote, and the argument arrives as `C:\jobs"`. No folder's name holds a
// quote: it is taken as the backslash and the closing quote that were meant,
// `C:\jobs\`, with a note in `notes`. One before the end
// (`"C:\My Jobs\" --name x` arrives as the one argument
// `C:\My Jobs" --name x`) is refused with the reason and what to write.
Expected<ServiceOptions> parseServiceArguments(const std::vector<std::string>& args);

// The usage text, ending in a line end.
std::string serviceUsage();

// The command line the service is registered with: `program` (an absolute
// path) always in double quotes, then "run" and the settings, each argument
// quoted by the C run-time's rules, so that paths with blanks come back
// whole.
std::string serviceCommandLine(const std::string& program, const ServiceOptions& options);

// Whether a registered service's command line is orbilet-service's `run`:
// its program (in double quotes, or up to the first blank) has the file name
// "orbilet-service.exe" or that of `ownProgram`, letter case aside, and the
// arguments after it, split by the C run-time's rules, read as a valid `run`.
// `"C:\orbilet\orbilet-service.exe" run --name jobs --dir C:\jobs` is one;
// `C:\Windows\System32\svchost.exe -k netsvcs -p` and
// `"C:\orbilet\orbilet-service.exe" status` are not.
bool isServiceRunCommandLine(std::string_view commandLine, std::string_view ownProgram);

// The settings of a registered service's command line when it is
// orbilet-service's `run` (as isServiceRunCommandLine tells), else none.
std::optional<ServiceOptions> serviceRunOptions(std::string_view commandLine, std::string_view ownProgram);

// The metrics file that a service run with `options` writes, as Windows finds
// the name from the service's folder `options.dir` (an absolute path), where
// the service runs: an absolute name as it is ("C:\m\orbilet.prom",
// "\\host\share\orbilet.prom"); a relative one within the folder
// ("orbilet.prom", "sub\orbilet.prom"); one from the root ("\orbilet.prom")
// on the folder's drive or share; one on a drive without a backslash after
// the colon ("D:orbilet.prom") within the folder when it is on that drive,
// else from that drive's root. Empty when the service writes none.
std::string serviceMetricsFile(const ServiceOptions& options);

// Why the service, keeping `logFiles` log files, cannot run in `dir`, an
// absolute path, or nothing when it can. A '%' is refused, as in --dir. Every
// run starts the command interpreter in the folder, and a working directory,
// with the backslash that closes it, holds at most 259 UTF-16 units (MAX_PATH
// less the NUL); the service opens its files by names relative to it, and
// Windows limits such a path to the same 259 in all. With 8 log files the
// longest name is "orbilet.7.log", so "C:\" followed by 242 letters is the
// longest folder that serves; with 100, "orbilet.99.log" and 241 letters.
Status checkServiceFolder(std::string_view dir, int logFiles);

}  // namespace orbilet
