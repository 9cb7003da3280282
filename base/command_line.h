#pragma once
// The program's arguments as UTF-8 texts.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace orbilet {

// The arguments after the program name, each as UTF-8. On Windows they are
// read from the wide command line, so names outside the ANSI code page
// survive; elsewhere they are `argv` unchanged.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// The value of the option `args[i]`: the text after its "=" ("--count=5"),
// else the next argument ("--count 5"), which is then taken (`i` moves on to
// it). None when there is neither.
inline std::optional<std::string> optionValue(const std::vector<std::string>& args, std::size_t& i) {
  const std::string& arg = args[i];
  const std::size_t equals = arg.find('=');
  if (equals != std::string::npos) return arg.substr(equals + 1);
  if (i + 1 < args.size()) return args[++i];
  return std::nullopt;
}

}  // namespace orbilet
