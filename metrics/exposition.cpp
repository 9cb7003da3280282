#include "metrics/exposition.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "base/utf.h"

namespace orbilet {
namespace {

// Where a UTF-8 text may be cut at or before `limit` without splitting a
// character: back over continuation bytes.
std::size_t characterBoundary(std::string_view text, std::size_t limit) {
  std::size_t at = limit;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// FNV-1a, 32 bits: enough to tell apart the few long commands of one file.
std::uint32_t digest(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

std::string labelValue(std::string_view text) {
  // A round trip through UTF-16 replaces what is not UTF-8; most commands
  // are, and are taken as they are.
  const std::string repaired = utf16ToUtf8(utf8ToUtf16(text));
  std::string out;
  out.reserve(repaired.size());
  for (char c : repaired) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string commandLabelText(std::string_view command) {
  if (command.size() <= commandLabelLimit) return std::string(command);
  char mark[48];
  std::snprintf(mark, sizeof mark, " ... (%zu bytes, #%08x)", command.size(), static_cast<unsigned>(digest(command)));
  return std::string(command.substr(0, characterBoundary(command, commandLabelLimit))) + mark;
}

std::string sampleValue(double value) {
  char buffer[32];
  if (std::fabs(value) < 9007199254740992.0 && value == std::trunc(value)) {
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value));
    return std::string(buffer, end);
  }
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

void Exposition::family(std::string_view name, std::string_view help, MetricType type) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  text_ += help;
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += type == MetricType::counter ? " counter\n" : " gauge\n";
}

void Exposition::sample(std::string_view name, std::string_view labels, double value) {
  text_ += name;
  text_ += labels;
  text_ += ' ';
  text_ += sampleValue(value);
  text_ += '\n';
}

}  // namespace orbilet
