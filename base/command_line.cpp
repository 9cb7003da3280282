#include "base/command_line.h"

namespace orbilet {

std::string quoteArgument(std::string_view argument) {
  if (argument.empty()) return "\"\"";
  bool blank = argument.find_first_of(" \t") != std::string_view::npos;
  bool special = argument.find_first_of("\"\\") != std::string_view::npos;
  if (!special && !blank) return std::string(argument);
  if (!special) {
    std::string quoted = "\"";
    quoted += argument;
    quoted += '"';
    return quoted;
  }
  std::string out = blank ? "\"" : "";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '"') out.append(backslashes + 1, '\\');
    backslashes = c == '\\' ? backslashes + 1 : 0;
    out += c;
  }
  if (blank) {
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string buildCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) line += ' ';
    line += quoteArgument(arguments[i]);
  }
  return line;
}

}  // namespace orbilet
