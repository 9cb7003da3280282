#pragma once
// The fields of a Linux /proc/<pid>/stat line that the native backend of
// process.h reads to count the processes of a run's group. Plain text in,
// so that it is tested on any system.

#include <optional>
#include <string_view>

namespace orbilet {

struct ProcStat {
  // The state letter: 'R', 'S', 'D', 'Z' (ended, not yet reaped), ...
  char state = '?';
  long processGroup = 0;
};

// The state and process group of a stat line such as
// "4242 (sleep) S 4241 4240 4240 0 -1 ...". The command name between the
// parentheses may hold blanks and parentheses of its own ("1 (a) b) S 0 7"),
// so the fields are read after the last ')'. None for a line that does not
// have them.
std::optional<ProcStat> parseProcStat(std::string_view line);

}  // namespace orbilet
