#include "daemon/task_file.h"

#include <string>
#include <vector>

#include "daemon/log.h"
#include "schedule/white_space.h"

namespace orbilet {
namespace {

std::string joinFields(const std::vector<std::string_view>& fields, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(' ');
    out.append(fields[i]);
  }
  return out;
}

template <class... A>
std::string message(std::string_view format, const A&... values) {
  return formatMessage(format, {&static_cast<const LogValue&>(LogValue(values))...});
}

}  // namespace

TaskLine classifyTaskLine(std::string_view rawLine) {
  TaskLine t;
  t.line = trimWhiteSpace(rawLine);
  if (t.line.empty()) return t;
  if (t.line.front() == '#') {
    t.kind = LineKind::Comment;
    return t;
  }
  std::vector<std::string_view> parts = splitFields(t.line);
  if (parts.size() < 6) {
    t.kind = LineKind::Invalid;
    return t;
  }
  t.kind = LineKind::Task;
  t.cronSpec = joinFields(parts, 0, 5);
  t.command = joinFields(parts, 5, parts.size());
  return t;
}

int readTaskLines(ByteSource& file, const AddTask& add, const ReportMessage& report) {
  int count = 0;
  long long lineNumber = 0;
  const auto handle = [&](std::string_view raw) {
    TaskLine t = classifyTaskLine(raw);
    switch (t.kind) {
      case LineKind::Empty:
      case LineKind::Comment:
        return;
      case LineKind::Invalid:
        report(message("Skipping invalid line: %s", t.line));
        return;
      case LineKind::Task:
        break;
    }
    if (Status refused = add(t.cronSpec, t.command)) {
      report(message("Error scheduling [%s]: %v", t.command, *refused));
    } else {
      report(message("Scheduled: [%s] -> %s", t.cronSpec, t.command));
      ++count;
    }
  };

  // `line` holds the current line up to the limit plus one byte, enough to
  // tell a line that is too long; the rest of such a line is dropped as it
  // arrives, so memory stays bounded whatever the file holds.
  std::string line;
  bool overLong = false;
  const auto endLine = [&](bool lastWithoutLf) {
    ++lineNumber;
    if (overLong) {
      report(message("Warning: Skipping line %d of orbilet.ini: longer than 65535 bytes", lineNumber));
    } else {
      if (!lastWithoutLf && !line.empty() && line.back() == '\r') line.pop_back();
      handle(line);
    }
    line.clear();
    overLong = false;
  };

  std::vector<char> buffer(64 * 1024);
  for (;;) {
    Expected<std::size_t> got = file.read(buffer.data(), buffer.size());
    if (!got) {
      report(message("Warning: Could not read orbilet.ini: %v", got.error()));
      return count;
    }
    if (*got == 0) break;
    std::string_view chunk(buffer.data(), *got);
    while (!chunk.empty()) {
      std::size_t lf = chunk.find('\n');
      std::string_view piece = chunk.substr(0, lf);
      if (!overLong) {
        std::size_t room = maxTaskLineLength - line.size();
        if (piece.size() > room) {
          overLong = true;
        } else {
          line.append(piece);
        }
      }
      if (lf == std::string_view::npos) break;
      endLine(false);
      chunk.remove_prefix(lf + 1);
    }
  }
  if (!line.empty() || overLong) endLine(true);
  return count;
}

}  // namespace orbilet
