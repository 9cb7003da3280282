#pragma once
// The log line of what one run printed.

#include <string>

namespace orbilet {

// Logs "Output for <command>: <output>" and a line end, built around the
// output in its own buffer: with the spare capacity a capture leaves
// (captureLineRoom), the output is never copied a second time.
void logRunOutput(const std::string& command, std::string output);

}  // namespace orbilet
