#pragma once
// Runs orbilet-plan's whole program over a task file in memory, for the text
// and JSON tests.

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "plan/plan.h"
#include "tests/daemon/memory_source_testing.h"
#include "tests/schedule/zone_testing.h"

namespace orbilet::testing_support {

struct PlanRun {
  int status;
  std::string out, err;
  std::string opened;
};

// Runs the program over a file in memory named by the arguments (the opener
// records the name it was asked for).
inline PlanRun runWith(std::vector<std::string> args, const TimeZone& zone, const std::string& file = "",
                       bool readFails = false, Instant now = at(2025, 6, 1, 12, 0, 0, std::chrono::seconds(0))) {
  PlanRun run{};
  PlanContext context{zone, now, [&](const std::string& name) -> Expected<std::unique_ptr<ByteSource>> {
                        run.opened = name;
                        if (name == "missing.ini") return Error("open missing.ini: The system cannot find the file.");
                        // In small pieces; with readFails, a read error after the content.
                        return MemorySource::copyOf(file, {.pieces = {7},
                                                           .failAfter = readFails ? file.size() : std::string::npos,
                                                           .failure = "read: I/O error"});
                      }};
  std::ostringstream out, err;
  run.status = runPlan(args, context, out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

}  // namespace orbilet::testing_support
