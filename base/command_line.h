#pragma once
// The program's arguments as UTF-8 texts.

#include <string>
#include <vector>

namespace orbilet {

// The arguments after the program name, each as UTF-8. On Windows they are
// read from the wide command line, so names outside the ANSI code page
// survive; elsewhere they are `argv` unchanged.
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace orbilet
