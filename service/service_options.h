#pragma once
// The command line of orbilet-service, read with every input passed in:
//
//   orbilet-service install [--name NAME] [--dir DIR] [--log-size BYTES] [--log-files N] [--start auto|demand]
//   orbilet-service uninstall [--name NAME]
//   orbilet-service start|stop|status [--name NAME]
//   orbilet-service run --name NAME --dir DIR [--log-size BYTES] [--log-files N]
//
// and the service's own command line, which the service manager starts it
// with.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace orbilet {

enum class ServiceAction { help, install, uninstall, start, stop, status, run };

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
};

inline constexpr std::uint64_t minLogSize = 64 << 10;
inline constexpr int maxLogFiles = 100;

// The options of the arguments after the program's name; an error naming the
// fault for a usage error. "--opt value" and "--opt=value" are both read; an
// option the command does not take is refused.
Expected<ServiceOptions> parseServiceArguments(const std::vector<std::string>& args);

// The usage text, ending in a line end.
std::string serviceUsage();

// The command line the service is registered with: `program` (an absolute
// path) always in double quotes, then "run" and the settings, each argument
// quoted by the C run-time's rules, so that paths with blanks come back
// whole.
std::string serviceCommandLine(const std::string& program, const ServiceOptions& options);

}  // namespace orbilet
