/*
 * Reads orbilet-service's arguments into a ServiceOptions, and turns such options back into the
 * command line that the service is registered with. parseServiceArguments checks each option
 * against the command, stores the service's own settings through setOption and collects the
 * daemon's in a list that parseDaemonArguments reads at the end. serviceCommandLine writes the
 * settings after "run", and serviceRunOptions splits a registered line and sends its words through
 * the same parser, so the written and the accepted options have to change together. The last
 * functions work on paths: where the metrics file lies as seen from the service's folder, and
 * whether that folder's path is short enough.
 */
#include "service/service_options.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/command_line.h"
#include "base/utf.h"
#include "daemon/folder_lock.h"
#include "daemon/rolling_log.h"
#include "daemon/task_file.h"
#include "daemon/task_settings.h"

namespace orbilet {
namespace {

// Words are compared whole and with their letter case, so "Install" gives nothing and the caller
// reports an unknown command.
std::optional<ServiceAction> actionNamed(std::string_view word) {
  if (word == "install") return ServiceAction::install;
  if (word == "uninstall") return ServiceAction::uninstall;
  if (word == "start") return ServiceAction::start;
  if (word == "stop") return ServiceAction::stop;
  if (word == "status") return ServiceAction::status;
  if (word == "run") return ServiceAction::run;
  if (word == "--help" || word == "-h" || word == "/?" || word == "help") return ServiceAction::help;
  if (word == "--version") return ServiceAction::version;
  return std::nullopt;
}

// A decimal number of at most 18 digits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  // 18 digits give at most 999999999999999999, well below the limit of 64 bits, so the
  // multiplication below cannot overflow. Leading zeros count as digits, and a sign or a blank is
  // refused like a letter.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

constexpr std::string_view expansionText = "the service manager expands %NAME% in a service's command line";

// The daemon's own options, which install and run pass on.
bool daemonOption(std::string_view option) {
  // The values of these options are not looked at here; parseDaemonArguments judges them later. A
  // daemon option that is missing from this list is refused by install and run, as takes() asks
  // here.
  return option == "--metrics" || option == "--log-format" || isTaskOption(option) || option == "--on-failure" ||
         option == "--on-success" || option == "--on-start" || option == "--hook-time-limit" || option == "--cluster" ||
         option == "--cluster-name" || option == "--node" || option == "--cluster-user" ||
         option == "--cluster-password-file" || option == "--cluster-ca" || option == "--cluster-window" ||
         option == "--cluster-unreachable" || option == "--cluster-spread";
}

// Which options each command takes.
bool takes(ServiceAction action, std::string_view option) {
  switch (action) {
    case ServiceAction::install:
      // --start and --secure-folder belong to install alone: serviceCommandLine does not write
      // them, and run would refuse a registered line that held them.
      return option == "--name" || option == "--dir" || option == "--log-size" || option == "--log-files" ||
             option == "--start" || option == "--secure-folder" || daemonOption(option);
    case ServiceAction::run:
      return option == "--name" || option == "--dir" || option == "--log-size" || option == "--log-files" ||
             daemonOption(option);
    case ServiceAction::uninstall:
    case ServiceAction::start:
    case ServiceAction::stop:
    case ServiceAction::status:
      return option == "--name";
    case ServiceAction::help:
    case ServiceAction::version:
      return false;
  }
  return false;
}

// Expects an option that takes() has let through; a name without a branch here would be dropped
// and still give success. An option given twice keeps its last value.
Status setOption(ServiceOptions& options, std::string_view option, const std::string& value) {
  if (option == "--name") {
    if (value.empty() || value.size() > 256 || value.find_first_of("/\\") != std::string::npos) {
      return Error("--name: a service name of 1 to 256 characters without '/' or '\\', not '" + value + "'");
    }
    options.name = value;
  } else if (option == "--dir") {
    // No folder's name holds a double quote: one in the argument is the
    // closing quote that a backslash before it kept.
    std::string dir = value;
    if (dir.ends_with('"')) {
      dir.back() = '\\';
      options.notes.push_back("--dir " + value + ": taken as " + dir +
                              " (a backslash before the closing quote keeps the quote in the argument)");
    }
    // What stands before the first quote is offered as the folder that was meant: C:\My Jobs"
    // --name x gives C:\My Jobs. The message shows it in quotes without a closing backslash and
    // with a doubled one, as two backslashes before a quote are read as one backslash and a
    // closing quote.
    if (const std::size_t quote = dir.find('"'); quote != std::string::npos) {
      const std::string folder = dir.substr(0, quote);
      return Error("--dir: a folder cannot hold a double quote, and '" + value +
                   "' does: a backslash before the closing quote keeps the quote, and what follows joins the "
                   "folder; write \"" +
                   folder + "\" or \"" + folder + "\\\\\"");
    }
    // An empty dir in the options means that none was given, so an empty value must not be stored
    // as if it were a folder.
    if (dir.empty()) return Error("--dir: a folder is needed");
    options.dir = dir;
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
    // The range check above comes first, so the number fits an int.
    options.logFiles = static_cast<int>(*count);
  } else if (option == "--start") {
    if (value != "auto" && value != "demand") return Error("--start: auto or demand, not '" + value + "'");
    options.autoStart = value == "auto";
  }
  return Status::success();
}

// The longest path of a working directory (its closing backslash included)
// and of a file named relative to it: the system's MAX_PATH less the NUL.
constexpr std::size_t maxPathLength = 259;

// Folds the letters A to Z and compares other bytes as they are, whatever the locale. The sizes
// are compared first, as std::equal would otherwise read past the end of a shorter b.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// What follows the last backslash or slash of a path.
std::string_view fileName(std::string_view path) {
  // A path that ends in a separator gives an empty name.
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A command line split as a process reads it: the program's name first, in
// double quotes (nothing escaped) or up to the first blank or tab; then each
// argument by the C run-time's rules (blanks between arguments, double
// quotes grouping, 2n backslashes and a quote giving n backslashes and a
// grouping quote, 2n+1 giving n and a literal quote, other backslashes
// literal). Nothing for a quote left open around the program's name.
std::optional<std::vector<std::string>> splitServiceCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  if (line.starts_with('"')) {
    const std::size_t close = line.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    words.emplace_back(line.substr(1, close - 1));
    // Reading goes on right behind the closing quote, with or without a blank there.
    i = close + 1;
  } else {
    // Without a blank the search gives npos, which min brings down to the line's length, so the
    // whole line is the program. An empty line gives one empty word.
    i = std::min(line.find_first_of(" \t"), line.size());
    words.emplace_back(line.substr(0, i));
  }
  const auto blank = [&](std::size_t at) { return line[at] == ' ' || line[at] == '\t'; };
  // Each turn skips blanks and reads one argument. The word is stored even when it is empty, so ""
  // on the line arrives as an empty argument; a quote left open in an argument runs to the end of
  // the line.
  while (true) {
    while (i < line.size() && blank(i)) ++i;
    if (i == line.size()) return words;
    std::string word;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(i))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        // Half of the backslashes stay, and an odd one makes the quote literal: three backslashes
        // and a quote give one backslash and a quote character, while two give one backslash and
        // open or close a group.
        word.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          word += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        word.append(backslashes, '\\');
        // The run of backslashes may have moved i to the end of the line or to a blank that ends
        // the word, so both are tested again before a character is taken. In C:\jobs the backslash
        // is added first, then the j.
        if (i < line.size() && (quoted || !blank(i))) word += line[i++];
      }
    }
    words.push_back(std::move(word));
  }
}

}  // namespace

// Stops at the first fault and gives its error. The checks that need several options together come
// after the loop, so the order of the options does not matter to them.
Expected<ServiceOptions> parseServiceArguments(const std::vector<std::string>& args) {
  ServiceOptions options;
  if (args.empty()) return Error("a command is needed");
  const std::optional<ServiceAction> action = actionNamed(args[0]);
  if (!action) return Error("unknown command '" + args[0] + "'");
  options.action = *action;
  // What follows help or --version is not read, so even an unknown option there is no error.
  if (*action == ServiceAction::help || *action == ServiceAction::version) return options;
  // The name has a default, so options.name cannot tell whether --name was given, which run
  // insists on.
  bool named = false;
  std::vector<std::string> daemonArgs;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Fresh options carry the action help, so this drops the command and whatever was read before
    // it.
    if (arg == "--help" || arg == "-h" || arg == "/?") return ServiceOptions{};
    const std::size_t eq = arg.find('=');
    // Without a "=" eq is npos and the whole argument is the option. The first "=" divides, so a
    // value may hold more of them.
    const std::string option = arg.substr(0, eq);
    if (!option.starts_with("--") || !takes(*action, option)) {
      return Error("'" + args[0] + "' does not take '" + option + "'");
    }
    // Handled before optionValue, which looks for a value that this option does not have.
    if (option == "--secure-folder") {
      if (eq != std::string::npos) return Error("--secure-folder takes no value");
      options.secureFolder = true;
      continue;
    }
    const std::optional<std::string> value = optionValue(args, i);
    if (!value) return Error(option + ": a value is needed");
    // Stored as two entries even when written as one argument with "=", so the daemon's parser
    // sees a single form.
    if (daemonOption(option)) {
      daemonArgs.push_back(option);
      daemonArgs.push_back(*value);
      continue;
    }
    if (Status bad = setOption(options, option, *value); !bad.ok()) return bad.error();
    named = named || option == "--name";
  }
  // Called with an empty list too. A bad daemon value is reported after the faults of the
  // service's own options, even when it stands before them on the command line.
  Expected<DaemonOptions> daemon = parseDaemonArguments(daemonArgs);
  if (!daemon) return daemon.error();
  options.daemon = std::move(*daemon);
  if (*action == ServiceAction::run && (!named || options.dir.empty()))
    return Error("run: --name and --dir are needed");
  // A '%' matters where the line is still to be registered. run takes its arguments as they
  // arrive, so a registered line that holds a '%' can still be read back by serviceRunOptions.
  if (*action == ServiceAction::install) {
    if (options.name.find('%') != std::string::npos) {
      return Error("--name: a service name without '%' (" + std::string(expansionText) + "), not '" + options.name +
                   "'");
    }
    if (options.dir.find('%') != std::string::npos) {
      return Error("--dir: a folder without '%' (" + std::string(expansionText) + "), not '" + options.dir + "'");
    }
    // Every argument the daemon is given stands in the command line too.
    const std::vector<std::string> passed = daemonArguments(options.daemon);
    // Goes through the list as pairs of option and value, the same list that serviceCommandLine
    // appends. Adding to k instead of subtracting from the size keeps an empty list from wrapping
    // around.
    for (std::size_t k = 0; k + 1 < passed.size(); k += 2) {
      if (passed[k + 1].find('%') != std::string::npos) {
        return Error(passed[k] + ": a value without '%' (" + std::string(expansionText) + "), not '" + passed[k + 1] +
                     "'");
      }
    }
  }
  return options;
}

// The numbers in the text are copies of the defaults in ServiceOptions and of minLogSize and
// maxLogFiles, so a change there has to be made here as well.
std::string serviceUsage() {
  return "usage:\n"
         "  orbilet-service install [--name NAME] [--dir DIR] [--log-size BYTES] [--log-files N]\n"
         "                          [--start auto|demand] [--secure-folder] [--metrics FILE]\n"
         "                          [--log-format text|json]\n"
         "                          [--time-limit DURATION] [--overlap allow|skip|replace]\n"
         "                          [--catch-up none|once] [--catch-up-within DURATION]\n"
         "                          [--on-failure COMMAND] [--on-success COMMAND] [--on-start COMMAND]\n"
         "                          [--hook-time-limit DURATION] [--cluster ...]\n"
         "  orbilet-service uninstall [--name NAME]\n"
         "  orbilet-service start|stop|status [--name NAME]\n"
         "  orbilet-service --help | --version\n"
         "  orbilet-service run --name NAME --dir DIR [--log-size BYTES] [--log-files N] [--metrics FILE]\n"
         "                      [--log-format text|json]\n"
         "                      [--time-limit DURATION] [--overlap allow|skip|replace]\n"
         "                      [--catch-up none|once] [--catch-up-within DURATION]\n"
         "                      [--on-failure COMMAND] [--on-success COMMAND] [--on-start COMMAND]\n"
         "                      [--hook-time-limit DURATION] [--cluster ...]\n"
         "NAME is \"orbilet\" unless given; DIR the current folder; the log is orbilet.log in DIR,\n"
         "rolled at --log-size bytes (10485760, at least 65536) into --log-files files (8, 1 to 100).\n"
         "--metrics FILE, --log-format, --time-limit, --overlap, --catch-up, --catch-up-within, the\n"
         "hooks (--on-failure, --on-success, --on-start, --hook-time-limit) and the fleet's options\n"
         "(--cluster ... ), see orbilet --help, are passed on to the daemon; install makes the\n"
         "files they name absolute. The rolled log takes --log-format too.\n"
         "status exits with 0 when the service runs, 3 when it does not, 1 when it cannot be asked.\n"
         "uninstall also removes the metrics file the service was installed with.\n"
         "'run' is for the service manager alone.\n";
}

// Needs options.dir filled in, as run refuses an empty --dir. The log settings are written even
// when they equal the defaults (10 << 20 is written as 10485760), so an installed service keeps
// them if the defaults change.
std::string serviceCommandLine(const std::string& program, const ServiceOptions& options) {
  // A program path cannot hold a double quote, and in quotes its blanks are
  // never read as the end of the program's name.
  std::string line = "\"" + program + "\" run";
  const std::vector<std::string> settings = {"--name",      options.name,
                                             "--dir",       options.dir,
                                             "--log-size",  std::to_string(options.logSize),
                                             "--log-files", std::to_string(options.logFiles)};
  // Appended piece by piece: a quoted argument added to " " first makes an
  // optimizing GCC warn (-Wrestrict) of an overlap that cannot happen.
  auto add = [&line](const std::string& argument) {
    line += ' ';
    line += quoteArgument(argument);
  };
  for (const std::string& setting : settings) add(setting);
  for (const std::string& argument : daemonArguments(options.daemon)) add(argument);
  return line;
}

bool isServiceRunCommandLine(std::string_view commandLine, std::string_view ownProgram) {
  return serviceRunOptions(commandLine, ownProgram).has_value();
}

std::optional<ServiceOptions> serviceRunOptions(std::string_view commandLine, std::string_view ownProgram) {
  const std::optional<std::vector<std::string>> words = splitServiceCommandLine(commandLine);
  if (!words || words->empty()) return std::nullopt;
  // The program's folder is left out of the comparison, so a service registered from another
  // folder is recognized too. The name of ownProgram covers a renamed program.
  const std::string_view program = fileName((*words)[0]);
  if (!equalIgnoringCase(program, "orbilet-service.exe") && !equalIgnoringCase(program, fileName(ownProgram))) {
    return std::nullopt;
  }
  Expected<ServiceOptions> options = parseServiceArguments({words->begin() + 1, words->end()});
  // A line with "status" parses without an error, so the action has to be checked as well.
  if (!options || options->action != ServiceAction::run) return std::nullopt;
  return std::move(*options);
}

// The kinds of name are told apart in a fixed order: with a drive, with two leading separators,
// with one, and then relative to the folder.
std::string serviceMetricsFile(const ServiceOptions& options) {
  const std::string& file = options.daemon.metricsFile;
  if (file.empty()) return file;
  const auto slash = [](char c) { return c == '\\' || c == '/'; };
  // Gives a view into its argument, so the string passed in has to outlive the result.
  const auto driveOf = [](std::string_view path) {
    const bool letter = path.size() >= 2 && path[1] == ':' &&
                        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return letter ? path.substr(0, 2) : std::string_view();
  };
  std::string dir = options.dir;
  while (!dir.empty() && slash(dir.back())) dir.pop_back();
  const std::string_view drive = driveOf(file);
  if (!drive.empty()) {
    if (file.size() > 2 && slash(file[2])) return file;
    // "D:name": from the folder on its own drive, else from the drive's root
    // (a service has no other current folder there).
    if (equalIgnoringCase(drive, driveOf(dir))) return dir + "\\" + file.substr(2);
    return std::string(drive) + "\\" + file.substr(2);
  }
  // Has to come before the test for one leading separator, which a share's name would pass too.
  if (file.size() >= 2 && slash(file[0]) && slash(file[1])) return file;
  if (slash(file[0])) {
    // The root of the folder's drive, or of its share ("\\host\share").
    std::string_view root = driveOf(dir);
    if (root.empty() && dir.size() >= 2 && slash(dir[0]) && slash(dir[1])) {
      const std::size_t host = dir.find_first_of("\\/", 2);
      // Without a separator after the host, host + 1 would wrap to 0 and the search would find the
      // path's first character.
      const std::size_t share = host == std::string::npos ? host : dir.find_first_of("\\/", host + 1);
      // For \\host\share\jobs the separators are found at 6 and 12, so the root is \\host\share.
      // When the path ends with the share, npos takes all of it.
      root = std::string_view(dir).substr(0, share);
    }
    return std::string(root) + file;
  }
  return dir + "\\" + file;
}

Status checkServiceFolder(std::string_view dir, int logFiles) {
  if (dir.find('%') != std::string_view::npos) {
    return Error("--dir: a folder without '%' (" + std::string(expansionText) + "), not '" + std::string(dir) + "'");
  }
  // Counted in UTF-16 units, not in UTF-8 bytes: an é is two bytes and one unit, and a character
  // beyond U+FFFF is two units.
  const std::size_t units = utf8ToUtf16(dir).size();
  const std::size_t closed = dir.ends_with('\\') ? units : units + 1;
  // The check of the file names below is stricter, but a folder in which not even the command
  // interpreter can start gets that reason first.
  if (closed > maxPathLength) {
    return Error("--dir: the command interpreter cannot start in a folder whose path is over " +
                 std::to_string(maxPathLength - 1) + " characters, and this one has " + std::to_string(units) + ": " +
                 std::string(dir));
  }
  // Log files are numbered from 0, so the highest number, and with it the longest log name, is one
  // below the count. A count under 1 is treated as 1.
  std::string longest = RollingLog::fileName(std::max(logFiles, 1) - 1);
  for (std::string_view name : {lockFileName, taskFileName}) {
    if (name.size() > longest.size()) longest = name;
  }
  // With 8 log files and orbilet.7.log as the longest name, a path of 245 units makes 246 + 13 =
  // 259 and passes, while one of 246 units makes 260 and is refused. The limit in the message is
  // the same sum turned around: 259 - 1 - 13 = 245.
  if (closed + longest.size() > maxPathLength) {
    return Error("--dir: Windows cannot open " + longest + " in a folder whose path is over " +
                 std::to_string(maxPathLength - 1 - longest.size()) + " characters, and this one has " +
                 std::to_string(units) + ": " + std::string(dir));
  }
  return Status::success();
}

}  // namespace orbilet
