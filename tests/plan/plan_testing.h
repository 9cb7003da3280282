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
#include "tests/schedule/zone_testing.h"

namespace orbilet::testing_support {

// A task file in memory, handed out in small pieces; optionally a read error
// after the content.
class MemorySource final : public ByteSource {
 public:
  MemorySource(std::string bytes, bool failAtEnd) : bytes_(std::move(bytes)), failAtEnd_(failAtEnd) {}
  Expected<std::size_t> read(char* buffer, std::size_t size) override {
    if (pos_ == bytes_.size() && failAtEnd_) return Error("read: I/O error");
    std::size_t n = std::min({size, bytes_.size() - pos_, std::size_t{7}});
    bytes_.copy(buffer, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  bool failAtEnd_;
};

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
                        return std::unique_ptr<ByteSource>(std::make_unique<MemorySource>(file, readFails));
                      }};
  std::ostringstream out, err;
  run.status = runPlan(args, context, out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

}  // namespace orbilet::testing_support
