#pragma once
// The program's arguments as UTF-8 texts, and the quoting that turns an
// argument list back into one Windows command line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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

// One argument quoted so that the C run-time's splitting of a command line
// gives it back unchanged: "" for an empty one, wrapped in double quotes when
// it holds a blank or a tab, backslashes doubled only before a double quote
// or the closing quote: `dir C:\` gives `"dir C:\\"`, `say"hi"` gives
// `say\"hi\"`.
std::string quoteArgument(std::string_view argument);

// The command line for an argument list: each argument quoted, joined by
// single blanks.
std::string buildCommandLine(const std::vector<std::string>& arguments);

}  // namespace orbilet
