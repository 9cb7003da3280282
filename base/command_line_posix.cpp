/*
 * Copies `argv` from index 1 on; an `argc` of 0 or 1 gives an empty list.
 */
#include "base/command_line.h"

namespace orbilet {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace orbilet
