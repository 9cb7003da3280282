// orbilet-service: installs, runs and removes orbilet as a Windows service.

#include <iostream>

#include "base/command_line.h"
#include "base/version.h"
#include "daemon/fleet_files.h"
#include "service/service_control.h"
#include "service/service_options.h"

using namespace orbilet;

namespace {

int usageError(const Error& error) {
  std::cerr << "orbilet-service: " << error.text() << '\n' << serviceUsage();
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Expected<ServiceOptions> options = parseServiceArguments(commandLineArguments(argc, argv));
  if (!options) return usageError(options.error());
  if (options->action == ServiceAction::help) {
    std::cout << serviceUsage();
    return 0;
  }
  if (options->action == ServiceAction::version) {
    std::cout << versionText("orbilet-service") << '\n';
    return 0;
  }
  // The files the daemon would refuse at its start are refused at install,
  // with the same words; a relative name is read from here, as install
  // takes it.
  if (options->action == ServiceAction::install) {
    if (Status refused = checkFleetFiles(options->daemon.fleet); !refused.ok()) return usageError(refused.error());
  }
  return runServiceCommand(*options, std::cout, std::cerr);
}
