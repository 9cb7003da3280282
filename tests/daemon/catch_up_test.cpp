#include "daemon/catch_up.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace orbilet {
namespace {

using namespace std::chrono_literals;

// A daemon started at 2025-06-02 02:00:00.5 UTC after a stretch in which an
// hourly task missed activations; which one it runs late, if any.
TEST(CatchUp, OneLateRunForTheLatestMissedActivationWithinTheBound) {
  const Instant start = std::chrono::sys_days{std::chrono::year{2025} / 6 / 2} + 2h + 500ms;
  const Instant due = std::chrono::sys_days{std::chrono::year{2025} / 6 / 2} + 2h;  // the latest missed
  struct Case {
    const char* name;
    CatchUp catchUp;
    std::chrono::seconds within;
    std::int64_t count;
    std::chrono::nanoseconds lastBeforeStart;  // how long before the start the latest missed one was due
    bool runs;                                 // it runs late, for the latest one
  } cases[] = {
      {"none makes up nothing", CatchUp::none, 24h, 30, 500ms, false},
      {"once, the latest just missed", CatchUp::once, 24h, 30, 500ms, true},
      {"once, the latest within the bound", CatchUp::once, 24h, 1, 23h, true},
      {"once, exactly at the bound", CatchUp::once, 24h, 2, 24h, true},
      {"once, a nanosecond beyond the bound", CatchUp::once, 24h, 2, 24h + 1ns, false},
      {"once, a shorter bound", CatchUp::once, 6h, 7, 6h + 1s, false},
      {"once, far beyond", CatchUp::once, 24h, 1, 24h * 400, false},
      {"once, nothing missed", CatchUp::once, 24h, 0, 500ms, false},
      {"none, nothing missed", CatchUp::none, 24h, 0, 500ms, false},
  };
  for (const Case& c : cases) {
    TaskSettings settings;
    settings.catchUp = c.catchUp;
    settings.catchUpWithin = c.within;
    const Instant last = start - c.lastBeforeStart;
    // The earlier ones lie long before the bound: only the latest counts.
    const ActivationCount missed{.count = c.count, .first = last - 72h, .beforeLast = last - 1h, .last = last};
    const std::optional<Instant> got = lateRunActivation(settings, missed, start);
    EXPECT_EQ(got, c.runs ? std::optional<Instant>(last) : std::nullopt) << c.name;
  }
  // The bound is checked against the start, fraction of a second and all.
  TaskSettings once;
  once.catchUp = CatchUp::once;
  once.catchUpWithin = 1s;
  const ActivationCount one{.count = 1, .first = due, .beforeLast = due, .last = due};
  EXPECT_EQ(lateRunActivation(once, one, start), std::optional<Instant>(due));
  EXPECT_EQ(lateRunActivation(once, one, due + 1s + 1ns), std::nullopt);
}

}  // namespace
}  // namespace orbilet
