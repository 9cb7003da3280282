#pragma once
// Where the log meets the system: standard error, the local time of a line's
// header, and the immediate exit of a fatal line.

#include <string_view>

namespace orbilet {

struct LogTime;

// Hands all of `bytes` to standard error, going on after short writes; gives
// up on the first failed write.
void writeStandardError(std::string_view bytes);

// The current local time, to the second, in the zone the runs follow.
LogTime localNow();

// The same with its milliseconds and the local clock's offset from UTC (for
// the JSON format, which shows both).
LogTime preciseLocalNow();

// Ends the process with `status` at once: no static destructor runs and no
// other thread is awaited.
[[noreturn]] void exitNow(int status);

// Makes a log whose reader has gone (a closed pipe on standard error) lose
// its lines instead of ending the process. Called once at start-up.
void keepRunningWithoutReader();

}  // namespace orbilet
