#pragma once
// The daemon's command line, read with its input passed in:
//
//   orbilet [--metrics FILE] [--log-format text|json]
//           [--time-limit DURATION] [--overlap allow|skip|replace]
//           [--catch-up none|once] [--catch-up-within DURATION]
//           [--on-failure COMMAND] [--on-success COMMAND] [--on-start COMMAND]
//           [--hook-time-limit DURATION]
//           [--cluster URL[,URL...] --cluster-name NAME [--node NAME]
//            [--cluster-user NAME --cluster-password-file FILE] [--cluster-ca FILE]
//            [--cluster-window SECONDS] [--cluster-unreachable skip|run]
//            [--cluster-spread on|off]]
//   orbilet --help | --version

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "daemon/hooks.h"
#include "daemon/log.h"
#include "daemon/task_settings.h"

namespace orbilet {

// How the machines of a fleet share one schedule: each activation is claimed
// in etcd by the first machine to ask, and only that one runs it.
struct FleetOptions {
  // The etcd client URLs, tried in turn; none without --cluster.
  std::vector<std::string> endpoints;
  // The fleet's name, the same on every machine.
  std::string clusterName;
  // This machine's name in the claims; empty for the host name.
  std::string node;
  std::string user;
  std::string passwordFile;
  std::string caFile;
  // How long a claim is kept: longer than the fleet's clocks may differ.
  std::chrono::seconds window{600};
  // Whether to run when etcd cannot decide (else the run is skipped).
  bool runWhenUnreachable = false;
  // Whether the runs spread over the live machines (else whoever asks first
  // wins each activation).
  bool spread = true;
};

struct DaemonOptions {
  // The metrics file kept up to date; none when empty.
  std::string metricsFile;
  // --log-format: the log's lines as text (the default) or JSON objects.
  LogFormat logFormat = LogFormat::text;
  // --time-limit, --overlap, --catch-up and --catch-up-within: each task's
  // settings where its directives do not say otherwise.
  TaskSettings defaults;
  // --on-failure, --on-success, --on-start and --hook-time-limit.
  HookOptions hooks;
  FleetOptions fleet;
  // --event-log: the console daemon reports to the Windows Event Log too (a
  // service always does).
  bool eventLog = false;
  bool help = false;
  // --version: print the version and end.
  bool version = false;
};

// The options of the arguments after the program's name; an error naming the
// fault for a usage error. "--opt value" and "--opt=value" are both read.
// --help or --version, where an option stands, ends the reading there: the
// program answers it and does nothing else. --overlap replace is refused with
// --cluster: one machine cannot end a run that another started.
Expected<DaemonOptions> parseDaemonArguments(const std::vector<std::string>& args);

// The arguments that give `options` back (help and version aside), for a program that
// passes them on; an option at its default is left out.
std::vector<std::string> daemonArguments(const DaemonOptions& options);

// What the start line says after the build and its platform of the options
// that every run follows, in the words of the options: " with --time-limit
// 2h0m0s --overlap skip --catch-up once", with "--cluster-spread off" last
// in a fleet that does not spread its runs; nothing when they are the
// defaults.
std::string startLineOptions(const DaemonOptions& options);

// The usage text, ending in a line end.
std::string daemonUsage();

}  // namespace orbilet
