#pragma once
// Commands run beside the tasks' runs: one after a run that failed, one after
// a run that succeeded, one as a run starts. Each goes through the
// interpreter, as a task does, with the details of the run in variables:
//
//   ORBILET_HOOK       failure, success or start
//   ORBILET_COMMAND    the task's command, as in the task file
//   ORBILET_SCHEDULE   its schedule, as in the task file
//   ORBILET_DUE        the activation, 2026-12-15T10:16:00+01:00 (local, with its offset)
//   ORBILET_EXIT_CODE  the run's exit code, in decimal; empty when none
//   ORBILET_REASON     why the run failed, as the log says it; empty otherwise
//   ORBILET_NODE       this machine's node name in a fleet; empty otherwise
//   ORBILET_OUTPUT     the path of a file holding what the run printed; empty
//                      for the start hook and a run that did not start
//
// Under Wine an empty variable reaches the hook as no variable at all.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "schedule/time_zone.h"

namespace orbilet {

enum class HookKind { failure, success, start };

// "failure", "success", "start".
std::string_view hookKindText(HookKind kind);

// The commands given to --on-failure, --on-success and --on-start (empty:
// none), and how long each may run before it is ended with its whole tree.
struct HookOptions {
  std::string onFailure;
  std::string onSuccess;
  std::string onStart;
  std::chrono::seconds timeLimit{60};

  // The command of `kind`; empty when none was given.
  const std::string& command(HookKind kind) const;
  bool operator==(const HookOptions&) const = default;
};

inline constexpr std::chrono::seconds defaultHookTimeLimit{60};

// What a hook is told of one run.
struct HookDetails {
  std::string command;
  std::string scheduleText;
  Instant due{};
  std::optional<std::uint32_t> exitCode{};
  std::string reason;
  std::string node;
  std::string outputPath;
};

// `at` in `zone` to the second, with its offset: "2026-12-15T10:16:00+01:00",
// "2026-12-15T09:16:00+00:00", "2026-07-01T03:00:00-04:00",
// "2026-12-15T15:46:00+05:30".
std::string isoLocalTime(Instant at, const TimeZone& zone);

// The variables of the header, in its order, for a hook of `kind`.
std::vector<std::pair<std::string, std::string>> hookEnvironment(HookKind kind, const HookDetails& details,
                                                                 const TimeZone& zone);

// A file of the temporary folder holding `bytes` as they are, under a name
// of its own ("orbilet-output-<16 hex digits>.txt") that no other hook's
// file has; gives its path in UTF-8, or why it could not be written.
Expected<std::string> writeOutputFile(std::string_view bytes);

// Removes the file `path` (in UTF-8); gives why it could not.
Status removeOutputFile(const std::string& path);

}  // namespace orbilet
