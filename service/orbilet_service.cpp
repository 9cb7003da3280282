// orbilet-service: installs, runs and removes orbilet as a Windows service.

#include <iostream>

#include "base/command_line.h"
#include "service/service_control.h"
#include "service/service_options.h"

using namespace orbilet;

int main(int argc, char** argv) {
  Expected<ServiceOptions> options = parseServiceArguments(commandLineArguments(argc, argv));
  if (!options) {
    std::cerr << "orbilet-service: " << options.error().text() << '\n' << serviceUsage();
    return 2;
  }
  if (options->action == ServiceAction::help) {
    std::cout << serviceUsage();
    return 0;
  }
  return runServiceCommand(*options, std::cout, std::cerr);
}
