#include "daemon/daemon_options.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

#include "base/command_line.h"
#include "base/utf.h"

namespace orbilet {
namespace {

// `value` with the user information of each URL in it (everything between
// "://" and an '@') replaced by "***", so that a password written there is
// never shown again. A password may hold '/', ',' or '@' itself: every '@'
// counts, wherever it stands.
std::string withoutUserInfo(std::string_view value) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = value.find('@'); at != std::string_view::npos; at = value.find('@', from)) {
    const std::size_t scheme = value.rfind("://", at);
    const std::size_t start = scheme == std::string_view::npos || scheme + 3 < from ? from : scheme + 3;
    out.append(value.substr(from, start - from));
    out += "***@";
    from = at + 1;
  }
  out.append(value.substr(from));
  return out;
}

// Why `url` is not an etcd client URL as the HTTP backends take it: http or
// https, a host (a name, an IPv4 address, or an IPv6 one in brackets), an
// optional port from 1 to 65535, nothing after but one '/'; nothing when it
// is one.
std::optional<std::string> urlFault(const std::string& url) {
  const auto refused = [&](std::string_view want) {
    return "--cluster: etcd URLs " + std::string(want) + ", not '" + escapedText(url) + "'";
  };
  const std::size_t schemeEnd = url.starts_with("http://") ? 7 : url.starts_with("https://") ? 8 : 0;
  if (schemeEnd == 0) return refused("beginning with http:// or https://");
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", schemeEnd), url.size());
  const std::string_view authority = std::string_view(url).substr(schemeEnd, authorityEnd - schemeEnd);
  std::string_view host = authority, port;
  // An IPv6 address has colons of its own, so the port is looked for only after the ']':
  // "[::1]:2379" gives host "[::1]" and port ":2379". Without brackets, "::1" is cut at its first
  // colon and refused for its empty host.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refused("with an IPv6 address closed by ']'");
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return refused("with a port after ':' only");
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    // The port keeps its colon, so that "h:" is told from "h" and refused for having no digits.
    port = authority.substr(colon);
  }
  // Compared as unsigned, or the bytes of a non-ASCII name would be negative where char is signed
  // and be refused with the control characters.
  const bool hostCharacters = std::all_of(host.begin(), host.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && c != 0x7F && c != '\\';
  });
  if (host.empty() || host == "[]" || !hostCharacters) return refused("with a host");
  if (!port.empty()) {
    const std::string_view digits = port.substr(1);
    // The digits are checked before std::stoi sees them, so it neither throws nor overflows: five
    // digits reach 99999 at most, which the range then refuses.
    const bool number = !digits.empty() && digits.size() <= 5 &&
                        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!number || std::stoi(std::string(digits)) < 1 || std::stoi(std::string(digits)) > 65535) {
      return refused("with a port from 1 to 65535");
    }
  }
  const std::string_view rest = std::string_view(url).substr(authorityEnd);
  if (!rest.empty() && rest != "/") return refused("without a path, a query or a fragment (a last '/' aside)");
  return std::nullopt;
}

// The pieces of a comma-separated list, each checked as an etcd client URL.
// A user name or password in them is refused before anything else, and
// never shown.
Expected<std::vector<std::string>> endpointList(const std::string& value) {
  // Looked for in the whole list before it is split: a password may hold a comma, and urlFault
  // quotes its piece without masking it.
  if (value.find('@') != std::string::npos) {
    return Error("--cluster: etcd URLs without a user name or password (give them with --cluster-user and "
                 "--cluster-password-file), not '" +
                 escapedText(withoutUserInfo(value)) + "'");
  }
  std::vector<std::string> urls;
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t comma = std::min(value.find(',', start), value.size());
    const std::string url = value.substr(start, comma - start);
    if (std::optional<std::string> fault = urlFault(url)) return Error(*fault);
    urls.push_back(url);
    start = comma + 1;
  }
  return urls;
}

constexpr std::string_view optionNames[] = {"--metrics",
                                            "--log-format",
                                            "--time-limit",
                                            "--overlap",
                                            "--catch-up",
                                            "--catch-up-within",
                                            "--on-failure",
                                            "--on-success",
                                            "--on-start",
                                            "--hook-time-limit",
                                            "--cluster",
                                            "--cluster-name",
                                            "--node",
                                            "--cluster-user",
                                            "--cluster-password-file",
                                            "--cluster-ca",
                                            "--cluster-window",
                                            "--cluster-unreachable",
                                            "--cluster-spread"};

// The options that serve a daemon of its own as well as one of a fleet.
bool ownOption(std::string_view option) {
  return option == "--metrics" || option == "--log-format" || isTaskOption(option) || option == "--cluster" ||
         option == "--on-failure" || option == "--on-success" || option == "--on-start" ||
         option == "--hook-time-limit";
}

bool knownOption(std::string_view option) {
  return std::find(std::begin(optionNames), std::end(optionNames), option) != std::end(optionNames);
}

// The names that go into the start line and the claims, and from there into
// every line that another machine logs about this one's runs.
bool printedName(std::string_view option) {
  return option == "--cluster-name" || option == "--node" || option == "--cluster-user";
}

Status setOption(DaemonOptions& options, std::string_view option, const std::string& value) {
  FleetOptions& fleet = options.fleet;
  if (value.empty()) return Error(std::string(option) + ": a value is needed");
  if (printedName(option) && escapedText(value) != value) {
    return Error(std::string(option) + ": a name in UTF-8 without control characters, not '" + escapedText(value) +
                 "'");
  }
  if (option == "--metrics") {
    options.metricsFile = value;
  } else if (option == "--log-format") {
    if (value != "text" && value != "json") return Error("--log-format: text or json, not '" + value + "'");
    options.logFormat = value == "json" ? LogFormat::json : LogFormat::text;
  } else if (isTaskOption(option)) {
    return setTaskOption(options.defaults, option, value);
  } else if (option == "--on-failure") {
    options.hooks.onFailure = value;
  } else if (option == "--on-success") {
    options.hooks.onSuccess = value;
  } else if (option == "--on-start") {
    options.hooks.onStart = value;
  } else if (option == "--hook-time-limit") {
    Expected<std::chrono::seconds> limit = parseDuration(value);
    if (!limit) return Error("--hook-time-limit: " + limit.error().text());
    options.hooks.timeLimit = *limit;
  } else if (option == "--cluster") {
    Expected<std::vector<std::string>> urls = endpointList(value);
    if (!urls) return urls.error();
    fleet.endpoints = std::move(*urls);
  } else if (option == "--cluster-name") {
    if (value.find('/') != std::string::npos) return Error("--cluster-name: a name without '/', not '" + value + "'");
    fleet.clusterName = value;
  } else if (option == "--node") {
    fleet.node = value;
  } else if (option == "--cluster-user") {
    fleet.user = value;
  } else if (option == "--cluster-password-file") {
    fleet.passwordFile = value;
  } else if (option == "--cluster-ca") {
    fleet.caFile = value;
  } else if (option == "--cluster-window") {
    std::size_t used = 0;
    long long seconds = 0;
    try {
      seconds = std::stoll(value, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != value.size() || seconds < 60 || seconds > 86400) {
      return Error("--cluster-window: a number of seconds from 60 to 86400, not '" + value + "'");
    }
    fleet.window = std::chrono::seconds(seconds);
  } else if (option == "--cluster-unreachable") {
    if (value != "skip" && value != "run") return Error("--cluster-unreachable: skip or run, not '" + value + "'");
    fleet.runWhenUnreachable = value == "run";
  } else if (option == "--cluster-spread") {
    if (value != "on" && value != "off") return Error("--cluster-spread: on or off, not '" + value + "'");
    fleet.spread = value == "on";
  } else {
    return Error("unknown option '" + std::string(option) + "'");
  }
  return Status::success();
}

}  // namespace

Expected<DaemonOptions> parseDaemonArguments(const std::vector<std::string>& args) {
  DaemonOptions options;
  bool fleetOption = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "/?" is how Windows programs are asked for their usage.
    if (arg == "--help" || arg == "-h" || arg == "/?") {
      options.help = true;
      return options;
    }
    if (arg == "--version") {
      options.version = true;
      return options;
    }
    const std::string option = arg.substr(0, arg.find('='));
    if (option == "--version") return Error("--version takes no value");
    if (arg == "--event-log") {
      options.eventLog = true;
      continue;
    }
    if (option == "--event-log") return Error("--event-log takes no value");
    // Told before its value is looked for: "--verbose" alone is unknown, not
    // short of a value.
    if (!knownOption(option)) return Error("unknown option '" + option + "'");
    const std::optional<std::string> value = optionValue(args, i);
    if (!value) return Error(option + ": a value is needed");
    if (Status bad = setOption(options, option, *value); !bad.ok()) return bad.error();
    fleetOption = fleetOption || !ownOption(option);
  }
  const FleetOptions& fleet = options.fleet;
  if (fleet.endpoints.empty()) {
    if (fleetOption) return Error("the --cluster-... and --node options need --cluster");
    return options;
  }
  if (fleet.clusterName.empty()) return Error("--cluster needs --cluster-name");
  if (options.defaults.overlap == Overlap::replace) {
    return Error("--overlap replace does not go with --cluster: one machine cannot end a run that another started");
  }
  if (fleet.user.empty() != fleet.passwordFile.empty()) {
    return Error("--cluster-user and --cluster-password-file go together");
  }
  return options;
}

std::vector<std::string> daemonArguments(const DaemonOptions& options) {
  std::vector<std::string> args;
  auto add = [&](const char* option, const std::string& value) {
    if (value.empty()) return;
    args.push_back(option);
    args.push_back(value);
  };
  add("--metrics", options.metricsFile);
  if (options.logFormat == LogFormat::json) add("--log-format", "json");
  const std::vector<std::string> taskArgs = taskOptionArguments(options.defaults);
  args.insert(args.end(), taskArgs.begin(), taskArgs.end());
  add("--on-failure", options.hooks.onFailure);
  add("--on-success", options.hooks.onSuccess);
  add("--on-start", options.hooks.onStart);
  if (options.hooks.timeLimit != defaultHookTimeLimit) {
    add("--hook-time-limit", durationText(options.hooks.timeLimit));
  }
  const FleetOptions& fleet = options.fleet;
  std::string urls;
  for (const std::string& url : fleet.endpoints) urls += (urls.empty() ? "" : ",") + url;
  add("--cluster", urls);
  add("--cluster-name", fleet.clusterName);
  add("--node", fleet.node);
  add("--cluster-user", fleet.user);
  add("--cluster-password-file", fleet.passwordFile);
  add("--cluster-ca", fleet.caFile);
  if (!fleet.endpoints.empty() && fleet.window != FleetOptions{}.window) {
    add("--cluster-window", std::to_string(fleet.window.count()));
  }
  if (fleet.runWhenUnreachable) add("--cluster-unreachable", "run");
  if (!fleet.endpoints.empty() && !fleet.spread) add("--cluster-spread", "off");
  return args;
}

std::string startLineOptions(const DaemonOptions& options) {
  std::string text;
  std::vector<std::string> args = taskOptionArguments(options.defaults);
  if (!options.fleet.endpoints.empty() && !options.fleet.spread) {
    args.insert(args.end(), {"--cluster-spread", "off"});
  }
  for (const std::string& arg : args) text += (text.empty() ? " with " : " ") + arg;
  return text;
}

std::string daemonUsage() {
  return "usage: orbilet [--metrics FILE] [--log-format text|json] [--event-log]\n"
         "               [--time-limit DURATION] [--overlap allow|skip|replace]\n"
         "               [--catch-up none|once] [--catch-up-within DURATION]\n"
         "               [--on-failure COMMAND] [--on-success COMMAND] [--on-start COMMAND]\n"
         "               [--hook-time-limit DURATION]\n"
         "               [--cluster URL[,URL...] --cluster-name NAME [--node NAME]\n"
         "                [--cluster-user NAME --cluster-password-file FILE] [--cluster-ca FILE]\n"
         "                [--cluster-window SECONDS] [--cluster-unreachable skip|run]\n"
         "                [--cluster-spread on|off]]\n"
         "       orbilet --help | --version\n"
         "Runs the tasks of orbilet.ini in the current folder and logs on standard error.\n"
         "--metrics FILE  keep FILE up to date with the tasks' metrics, in the Prometheus\n"
         "                text format (point a textfile collector at its folder).\n"
         "--log-format text|json\n"
         "                write each log line as text (the default) or as one JSON object\n"
         "                with time, level, event, message and the event's fields.\n"
         "--event-log     also report failed runs, missed runs, clock steps and warnings to\n"
         "                the Windows Event Log, as the source orbilet.\n"
         "--time-limit DURATION\n"
         "                end a run still going after DURATION (90s, 45m, 2h, 3d, 1h30m)\n"
         "                with every process it started; no limit unless given.\n"
         "--overlap allow|skip|replace\n"
         "                what an activation does while the task's last run is still\n"
         "                going: start beside it (allow, the default), not run (skip), or\n"
         "                end that run and start (replace; not with --cluster).\n"
         "--catch-up none|once\n"
         "                at start, a task that missed activations while orbilet was not\n"
         "                running only counts them (none, the default), or runs once for\n"
         "                the latest of them (once) when it is within --catch-up-within\n"
         "                DURATION (24h) of the start.\n"
         "                A line '#orbilet: time-limit=2h overlap=skip catch-up=once' before\n"
         "                a task line of orbilet.ini gives that task its own.\n"
         "--on-failure COMMAND, --on-success COMMAND, --on-start COMMAND\n"
         "                run COMMAND through the interpreter after a run fails (or is not\n"
         "                made because the cluster did not answer), after a run succeeds,\n"
         "                or as a run starts, with the run in ORBILET_* variables; each\n"
         "                is ended with its processes after --hook-time-limit (60s).\n"
         "--cluster URLS  run each activation once across the machines that name the same\n"
         "                etcd and --cluster-name; --node names this one (the host name).\n"
         "                A claim is kept --cluster-window seconds (600); the fleet's clocks\n"
         "                must agree well within it. When etcd cannot decide, a run is\n"
         "                skipped unless --cluster-unreachable run. The runs spread over the\n"
         "                live machines (each waits 300 ms per rank before it claims) unless\n"
         "                --cluster-spread off, when whoever asks first runs each one.\n"
         "--version       print the version and the commit it was built from.\n";
}

}  // namespace orbilet
