#pragma once
// The daemon's command line, read with its input passed in:
//
//   orbilet [--metrics FILE]

#include <string>
#include <vector>

#include "base/error.h"

namespace orbilet {

struct DaemonOptions {
  // The metrics file kept up to date; none when empty.
  std::string metricsFile;
  bool help = false;
};

// The options of the arguments after the program's name; an error naming the
// fault for a usage error. "--opt value" and "--opt=value" are both read.
Expected<DaemonOptions> parseDaemonArguments(const std::vector<std::string>& args);

// The usage text, ending in a line end.
std::string daemonUsage();

}  // namespace orbilet
