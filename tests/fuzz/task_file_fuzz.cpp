// Any bytes as a whole task file, sometimes behind a byte-order mark: read
// in chunks of uneven sizes through the text decoding, the line cutting,
// trimming and field splitting into a real runner (never started). The
// messages must be exactly those a plain reading of the bytes predicts, each
// one line of a known form; every task the runner registers
// must come due strictly later each time, on second 0, at local times its sets
// allow, in a couple of zones.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/task_file.h"
#include "schedule/clock.h"
#include "schedule/match_schedule.h"
#include "schedule/next_activation.h"
#include "schedule/schedule_runner.h"
#include "schedule/time_zone.h"
#include "schedule/white_space.h"
#include "tests/daemon/memory_source_testing.h"

namespace {

using namespace orbilet;
using std::chrono::seconds;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

ZonePtr zone(const char* name) {
  auto found = lookupZone(name);
  if (!found) std::abort();
  return *found;
}

const std::vector<ZonePtr>& zones() {
  static const std::vector<ZonePtr> list = {zone("America/New_York"), zone("Australia/Lord_Howe")};
  return list;
}

// The file in chunks whose sizes cycle through a short list (a byte, odd
// sizes, a whole buffer), from the one `pattern` picks, and optionally a
// failure after the last byte.
testing_support::MemoryReads chunked(std::size_t size, std::size_t pattern, bool failAtEnd) {
  return {.pieces = {1, 3, 65536, 7, 65535, 4096, 2, 100000},
          .firstPiece = pattern,
          .failAfter = failAtEnd ? size : std::string_view::npos,
          .failure = "read: injected failure"};
}

bool hasBit(std::uint64_t set, unsigned v) { return (set >> v) & 1; }

// A few activations of a registered schedule in each zone.
void checkActivations(const MatchSchedule& s, Instant reference) {
  for (const ZonePtr& z : zones()) {
    Instant previous = reference;
    for (int i = 0; i < 3; ++i) {
      const auto next = nextActivation(s, previous, *z);
      if (!next) break;
      check(*next > previous, "activations not strictly increasing");
      const auto whole = std::chrono::floor<seconds>(*next);
      check(whole == *next, "activation not on a whole second");
      const auto local = whole + z->periodAt(whole).offset;
      const auto day = std::chrono::floor<std::chrono::days>(local);
      const std::chrono::year_month_day date{day};
      const long long secs = (local - day).count();
      check(secs % 60 == 0, "activation not on second 0");
      check(hasBit(s.minuteSet, unsigned(secs / 60 % 60)), "minute not in the set");
      check(hasBit(s.hourSet, unsigned(secs / 3600)), "hour not in the set");
      check(hasBit(s.monthSet, unsigned(date.month())), "month not in the set");
      const bool dayMatches = hasBit(s.monthDaySet, unsigned(date.day()));
      const bool weekdayMatches = hasBit(s.weekdaySet, std::chrono::weekday{day}.c_encoding());
      const bool starred = ((s.monthDaySet | s.weekdaySet) & starFlag) != 0;
      check(starred ? dayMatches && weekdayMatches : dayMatches || weekdayMatches, "day not allowed");
      previous = *next;
    }
  }
}

// What a line gives, judged apart from the reader: the trimmed line, its
// fields, the texts built from them.
void checkClassified(const TaskLine& t) {
  check(trimWhiteSpace(t.line) == t.line, "line not trimmed");
  if (t.kind != LineKind::task) return;
  const auto fields = splitFields(t.scheduleText);
  check(fields.size() == 5, "schedule text not five fields");
  check(std::string(t.scheduleText).find("  ") == std::string::npos, "schedule text with a double space");
  check(!t.command.empty() && t.command.front() != ' ' && t.command.back() != ' ', "command not trimmed");
  check(t.command.find("  ") == std::string::npos, "command with a double space");
}

// Whether `s` is UTF-8, by its definition in RFC 3629: each character one of
// the byte patterns of its table, checked byte by byte.
bool utf8(std::string_view s) {
  auto in = [&](std::size_t i, unsigned lo, unsigned hi) {
    return i < s.size() && static_cast<unsigned char>(s[i]) >= lo && static_cast<unsigned char>(s[i]) <= hi;
  };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (b <= 0x7F) {
      n = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = in(i + 1, 0x80, 0xBF) ? 2 : 0;
    } else if (b == 0xE0) {
      n = in(i + 1, 0xA0, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      n = in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    } else if (b == 0xED) {
      n = in(i + 1, 0x80, 0x9F) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    } else if (b == 0xF0) {
      n = in(i + 1, 0x90, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
    } else if (b >= 0xF1 && b <= 0xF3) {
      n = in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
    } else if (b == 0xF4) {
      n = in(i + 1, 0x80, 0x8F) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
    }
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Whether a file without a mark is refused as UTF-16: in its first 256
// bytes, NUL bytes on one side of at least half the pairs and on the other
// side of fewer than a quarter as many.
bool unmarkedUtf16File(std::string_view file) {
  if (file.starts_with("\xEF\xBB\xBF") || file.starts_with("\xFF\xFE") || file.starts_with("\xFE\xFF")) return false;
  const std::string_view head = file.substr(0, 256);
  std::size_t nul[2] = {0, 0};
  for (std::size_t i = 0; i + 1 < head.size(); i += 2) {
    nul[0] += head[i] == '\0';
    nul[1] += head[i + 1] == '\0';
  }
  const std::size_t pairs = head.size() / 2;
  return pairs > 0 && ((nul[1] * 2 >= pairs && nul[0] * 4 < nul[1]) || (nul[0] * 2 >= pairs && nul[1] * 4 < nul[0]));
}

// The messages a plain reading of `data` gives, each behind the number of its
// line ("-" for none): cut at every LF, one CR before an LF dropped, over-long
// lines warned about and skipped, a line meant as a task that is not UTF-8
// named before its own message, a "#orbilet:" line refused by readDirective
// or giving a key again before the next line that is not blank or a comment
// warned about, one that no such line follows warned about at the end, the
// read error (if any) last.
std::vector<std::string> predict(std::string_view data, bool failAtEnd, const std::vector<bool>& accepted,
                                 const std::vector<std::string>& refusals) {
  std::vector<std::string> out;
  std::size_t task = 0;
  long long number = 0;
  // The directives since the last line that was not blank or a comment: the
  // lines of those taken, and the line that gave each key.
  std::vector<long long> directives;
  std::optional<long long> timeLimitLine, overlapLine, catchUpLine, catchUpWithinLine;
  const auto endDirectives = [&] {
    directives.clear();
    timeLimitLine = overlapLine = catchUpLine = catchUpWithinLine = std::nullopt;
  };
  // A read error ends the reading: a last line still without its LF is lost.
  if (failAtEnd) data = data.substr(0, data.rfind('\n') + 1);
  while (!data.empty()) {
    const std::size_t lf = data.find('\n');
    std::string_view line = data.substr(0, lf);
    ++number;
    if (lf != std::string_view::npos) {
      data.remove_prefix(lf + 1);
    } else {
      data = {};
    }
    const std::string at = std::to_string(number) + ": ";
    if (line.size() > maxTaskLineLength) {
      out.push_back(at + "Warning: Skipping line " + std::to_string(number) +
                    " of orbilet.ini: longer than 65535 bytes");
      endDirectives();
      continue;
    }
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const TaskLine t = classifyTaskLine(line);
    checkClassified(t);
    if (t.kind == LineKind::directive) {
      const std::string skipping =
          at + "Warning: Skipping directive on line " + std::to_string(number) + " of orbilet.ini: ";
      const std::string defaults = "; the next task is scheduled with the default settings";
      const Expected<Directive> d = readDirective(t.rest);
      if (!d) {
        out.push_back(skipping + d.error().text() + defaults);
      } else if (d->setsTimeLimit && timeLimitLine) {
        out.push_back(skipping + "time-limit already given on line " + std::to_string(*timeLimitLine) + defaults);
      } else if (d->overlap && overlapLine) {
        out.push_back(skipping + "overlap already given on line " + std::to_string(*overlapLine) + defaults);
      } else if (d->catchUp && catchUpLine) {
        out.push_back(skipping + "catch-up already given on line " + std::to_string(*catchUpLine) + defaults);
      } else if (d->catchUpWithin && catchUpWithinLine) {
        out.push_back(skipping + "catch-up-within already given on line " + std::to_string(*catchUpWithinLine) +
                      defaults);
      } else {
        directives.push_back(number);
        if (d->setsTimeLimit) timeLimitLine = number;
        if (d->overlap) overlapLine = number;
        if (d->catchUp) catchUpLine = number;
        if (d->catchUpWithin) catchUpWithinLine = number;
      }
      continue;
    }
    if (t.kind == LineKind::invalid || t.kind == LineKind::task) endDirectives();
    if ((t.kind == LineKind::invalid || t.kind == LineKind::task) && !utf8(t.line)) {
      out.push_back(at + "Warning: Line " + std::to_string(number) +
                    " of orbilet.ini is not valid UTF-8; save the file as UTF-8");
    }
    switch (t.kind) {
      case LineKind::empty:
      case LineKind::comment:
      case LineKind::directive:
        break;
      case LineKind::invalid:
        out.push_back(at + "Skipping invalid line: " + std::string(t.line));
        break;
      case LineKind::task:
        check(task < accepted.size(), "a task line never offered");
        if (accepted[task]) {
          out.push_back(at + "Scheduled: [" + t.scheduleText + "] -> " + t.command);
        } else {
          out.push_back(at + "Error scheduling [" + t.command + "]: " + refusals[task]);
        }
        ++task;
        break;
    }
  }
  check(task == accepted.size(), "offers do not match the task lines");
  if (!failAtEnd) {
    for (long long line : directives) {
      out.push_back(std::to_string(line) + ": Warning: Skipping directive on line " + std::to_string(line) +
                    " of orbilet.ini: no task line follows it");
    }
  }
  if (failAtEnd) out.push_back("-: Warning: Could not read orbilet.ini: read: injected failure");
  return out;
}

// The text of a file as a plain reading takes it: a UTF-8 mark at the start
// dropped; after a UTF-16 mark, pairs of bytes as code units, a surrogate
// pair as one character, any other surrogate and a last odd byte as U+FFFD.
std::string textOf(std::string_view file) {
  const bool little = file.substr(0, 2) == "\xFF\xFE";
  if (file.substr(0, 3) == "\xEF\xBB\xBF") return std::string(file.substr(3));
  if (!little && file.substr(0, 2) != "\xFE\xFF") return std::string(file);
  std::vector<unsigned> units;
  for (std::size_t i = 2; i + 1 < file.size(); i += 2) {
    const unsigned a = static_cast<unsigned char>(file[i]), b = static_cast<unsigned char>(file[i + 1]);
    units.push_back(little ? a | b << 8 : a << 8 | b);
  }
  std::string out;
  auto put = [&out](unsigned c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const unsigned u = units[i];
    const bool high = u >= 0xD800 && u < 0xDC00;
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      put(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      put(u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
    }
  }
  if (file.size() > 2 && file.size() % 2 == 1) put(0xFFFD);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  // Choices from the length and a few bytes, so the whole input is the file.
  std::uint64_t pick = size * 0x9E3779B97F4A7C15ULL;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i) pick = (pick ^ bytes[i]) * 0x100000001B3ULL;
  const bool failAtEnd = pick % 11 == 0;
  // Sometimes the file starts with a byte-order mark (the input may also
  // hold one of its own).
  static constexpr std::string_view marks[] = {"", "", "", "\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF"};
  const std::string data = std::string(marks[(pick >> 40) % 6]) + std::string(input);
  // References from 1970 to 2100.
  const Instant reference = std::chrono::sys_seconds(seconds(static_cast<long long>((pick >> 8) % 4102444800ULL)));

  ScheduleRunner runner(systemClock(), steadyTimer(), zones()[0]);
  std::vector<bool> accepted;
  std::vector<std::string> refusals;
  std::vector<std::string> messages;
  testing_support::MemorySource source(data, chunked(data.size(), pick >> 4, failAtEnd));
  const TaskLineCounts counts = readTaskLines(
      source,
      [&](const std::string& scheduleText, const std::string& command, const TaskSettings&) -> Status {
        check(!command.empty(), "an empty command offered");
        Status refused = runner.add(scheduleText, [] { std::abort(); });
        const auto parsed = parseSchedule(scheduleText);
        accepted.push_back(refused.ok());
        refusals.push_back(refused.ok() ? std::string() : refused.error().text());
        if (!refused.ok()) {
          check(!refused.error().text().empty(), "a refusal without a message");
          check(!parsed && parsed.error() == refused.error(), "runner and parser disagree on a refusal");
        } else {
          check(bool(parsed), "runner registered what the parser refuses");
          checkActivations(*parsed, reference);
        }
        return refused;
      },
      [&](const std::string& message, std::optional<long long> line) {
        check(!message.empty(), "an empty message");
        check(message.find('\n') == std::string::npos, "a message spanning lines");
        messages.push_back((line ? std::to_string(*line) : "-") + ": " + message);
      });
  check(counts.registered == std::count(accepted.begin(), accepted.end(), true),
        "count differs from the tasks registered");
  // UTF-16 without its mark is refused before any line, a read error or not.
  const std::vector<std::string> expected =
      unmarkedUtf16File(data)
          ? std::vector<std::string>{"-: Error: orbilet.ini is UTF-16 without a byte-order mark (NUL bytes between "
                                     "its characters): no task is read from it; save it as UTF-8"}
          : predict(textOf(data), failAtEnd, accepted, refusals);
  check(messages == expected, "messages differ from a plain reading");
  return 0;
}
