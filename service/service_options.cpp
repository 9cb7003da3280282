#include "service/service_options.h"

#include <optional>
#include <string_view>

#include "base/command_line.h"
#include "launch/launcher.h"

namespace orbilet {
namespace {

std::optional<ServiceAction> actionNamed(std::string_view word) {
  if (word == "install") return ServiceAction::install;
  if (word == "uninstall") return ServiceAction::uninstall;
  if (word == "start") return ServiceAction::start;
  if (word == "stop") return ServiceAction::stop;
  if (word == "status") return ServiceAction::status;
  if (word == "run") return ServiceAction::run;
  if (word == "--help" || word == "-h" || word == "help") return ServiceAction::help;
  return std::nullopt;
}

// A decimal number of at most 18 digits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Which options each command takes.
bool takes(ServiceAction action, std::string_view option) {
  switch (action) {
    case ServiceAction::install:
      return option == "--name" || option == "--dir" || option == "--log-size" || option == "--log-files" ||
             option == "--start" || option == "--secure-folder";
    case ServiceAction::run:
      return option == "--name" || option == "--dir" || option == "--log-size" || option == "--log-files";
    case ServiceAction::uninstall:
    case ServiceAction::start:
    case ServiceAction::stop:
    case ServiceAction::status:
      return option == "--name";
    case ServiceAction::help:
      return false;
  }
  return false;
}

Status setOption(ServiceOptions& options, std::string_view option, const std::string& value) {
  if (option == "--name") {
    if (value.empty() || value.size() > 256 || value.find_first_of("/\\") != std::string::npos) {
      return Error("--name: a service name of 1 to 256 characters without '/' or '\\', not '" + value + "'");
    }
    options.name = value;
  } else if (option == "--dir") {
    if (value.empty()) return Error("--dir: a folder is needed");
    options.dir = value;
  } else if (option == "--log-size") {
    const std::optional<std::uint64_t> size = decimal(value);
    if (!size || *size < minLogSize) {
      return Error("--log-size: a number of bytes of at least " + std::to_string(minLogSize) + ", not '" + value + "'");
    }
    options.logSize = *size;
  } else if (option == "--log-files") {
    const std::optional<std::uint64_t> count = decimal(value);
    if (!count || *count < 1 || *count > maxLogFiles) {
      return Error("--log-files: a number from 1 to " + std::to_string(maxLogFiles) + ", not '" + value + "'");
    }
    options.logFiles = static_cast<int>(*count);
  } else if (option == "--start") {
    if (value != "auto" && value != "demand") return Error("--start: auto or demand, not '" + value + "'");
    options.autoStart = value == "auto";
  }
  return std::nullopt;
}

}  // namespace

Expected<ServiceOptions> parseServiceArguments(const std::vector<std::string>& args) {
  ServiceOptions options;
  if (args.empty()) return Error("a command is needed");
  const std::optional<ServiceAction> action = actionNamed(args[0]);
  if (!action) return Error("unknown command '" + args[0] + "'");
  options.action = *action;
  if (*action == ServiceAction::help) return options;
  bool named = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") return ServiceOptions{};
    const std::size_t eq = arg.find('=');
    const std::string option = arg.substr(0, eq);
    if (!option.starts_with("--") || !takes(*action, option)) {
      return Error("'" + args[0] + "' does not take '" + option + "'");
    }
    if (option == "--secure-folder") {
      if (eq != std::string::npos) return Error("--secure-folder takes no value");
      options.secureFolder = true;
      continue;
    }
    const std::optional<std::string> value = optionValue(args, i);
    if (!value) return Error(option + ": a value is needed");
    if (Status bad = setOption(options, option, *value)) return *bad;
    named = named || option == "--name";
  }
  if (*action == ServiceAction::run && (!named || options.dir.empty())) return Error("run: --name and --dir are needed");
  return options;
}

std::string serviceUsage() {
  return "usage:\n"
         "  orbilet-service install [--name NAME] [--dir DIR] [--log-size BYTES] [--log-files N]\n"
         "                          [--start auto|demand] [--secure-folder]\n"
         "  orbilet-service uninstall [--name NAME]\n"
         "  orbilet-service start|stop|status [--name NAME]\n"
         "  orbilet-service run --name NAME --dir DIR [--log-size BYTES] [--log-files N]\n"
         "NAME is \"orbilet\" unless given; DIR the current folder; the log is orbilet.log in DIR,\n"
         "rolled at --log-size bytes (10485760, at least 65536) into --log-files files (8, 1 to 100).\n"
         "'run' is for the service manager alone.\n";
}

std::string serviceCommandLine(const std::string& program, const ServiceOptions& options) {
  // A program path cannot hold a double quote, and in quotes its blanks are
  // never read as the end of the program's name.
  std::string line = "\"" + program + "\" run";
  const std::vector<std::string> settings = {"--name",     options.name,
                                             "--dir",      options.dir,
                                             "--log-size", std::to_string(options.logSize),
                                             "--log-files", std::to_string(options.logFiles)};
  for (const std::string& setting : settings) line += " " + quoteArgument(setting);
  return line;
}

}  // namespace orbilet
