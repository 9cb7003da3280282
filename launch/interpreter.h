#pragma once
// How the Windows backend of process.h hands a command to the system's
// command interpreter.

#include <string>
#include <string_view>

namespace orbilet {

// The interpreter's name, looked up as any program is.
inline constexpr std::string_view interpreterName = "cmd";

// The interpreter's command line for `command`: `cmd /d /c "<command>"`.
// "/d" keeps the machine's and the user's AutoRun commands (the registry's
// "Software\Microsoft\Command Processor\AutoRun") out of every run: they
// are meant for interactive prompts, and would otherwise run before each
// task, print into its output and make their failure its own. The
// interpreter reads everything after "/c" itself and takes off one outer
// pair of double quotes, so the command goes in verbatim inside one added
// pair, where the C run-time's escapes would reach it as they are:
// `echo "a & b"` gives `cmd /d /c "echo "a & b""`.
std::string interpreterCommandLine(std::string_view command);

}  // namespace orbilet
