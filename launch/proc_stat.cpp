#include "launch/proc_stat.h"

#include <charconv>

namespace orbilet {

std::optional<ProcStat> parseProcStat(std::string_view line) {
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // ") S <parent> <group> ..."
  std::string_view rest = line.substr(close + 1);
  if (rest.size() < 3 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  ProcStat stat;
  stat.state = rest[1];
  rest.remove_prefix(3);
  const std::size_t parentEnd = rest.find(' ');
  if (parentEnd == std::string_view::npos || parentEnd == 0) return std::nullopt;
  rest.remove_prefix(parentEnd + 1);
  const char* end = rest.data() + rest.size();
  auto [past, failed] = std::from_chars(rest.data(), end, stat.processGroup);
  if (failed != std::errc() || past == rest.data() || (past != end && *past != ' ' && *past != '\n'))
    return std::nullopt;
  return stat;
}

}  // namespace orbilet
