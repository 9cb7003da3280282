// orbilet-plan: checks a task file and previews its activations; runs nothing.

#include <chrono>
#include <iostream>

#include "base/command_line.h"
#include "plan/plan.h"
#include "schedule/time_zone.h"

using namespace orbilet;

int main(int argc, char** argv) {
  const ZonePtr zone = localZone();
  const PlanContext context{*zone,
                            std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())};
  const int status = runPlan(commandLineArguments(argc, argv), context, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
