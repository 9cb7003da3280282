#include "daemon/daemon_options.h"

#include <optional>

#include "base/command_line.h"

namespace orbilet {

Expected<DaemonOptions> parseDaemonArguments(const std::vector<std::string>& args) {
  DaemonOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return options;
    }
    const std::string option = arg.substr(0, arg.find('='));
    if (option != "--metrics") return Error("unknown option '" + option + "'");
    const std::optional<std::string> value = optionValue(args, i);
    if (!value || value->empty()) return Error(option + ": a file name is needed");
    options.metricsFile = *value;
  }
  return options;
}

std::string daemonUsage() {
  return "usage: orbilet [--metrics FILE]\n"
         "Runs the tasks of orbilet.ini in the current folder and logs on standard error.\n"
         "--metrics FILE  keep FILE up to date with the tasks' metrics, in the Prometheus\n"
         "                text format (point a textfile collector at its folder).\n";
}

}  // namespace orbilet
