#include "daemon/task_file.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/utf.h"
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

// How many bytes at the start of a file without a mark are looked at for the
// NUL bytes of UTF-16: a few lines of tasks.
constexpr std::size_t sniffLength = 256;

// Whether the first bytes of a file without a mark are UTF-16 (which Windows
// tools call "Unicode"): the ASCII that task lines are mostly made of (digits,
// stars, blanks, the commands' names) has a NUL in every other byte, at odd
// offsets little-endian and at even ones big-endian, and UTF-8 text has
// none. The other side may hold a rare NUL (U+0100 and the like).
bool looksLikeUnmarkedUtf16(std::string_view head) {
  const std::size_t pairs = head.size() / 2;
  std::size_t evenZeros = 0, oddZeros = 0;
  for (std::size_t i = 0; i < pairs * 2; ++i) {
    if (head[i] == '\0') ++(i % 2 == 0 ? evenZeros : oddZeros);
  }
  const auto dominant = [&](std::size_t zeros, std::size_t others) { return zeros * 2 >= pairs && others * 4 < zeros; };
  return pairs > 0 && (dominant(oddZeros, evenZeros) || dominant(evenZeros, oddZeros));
}

// The file as text. A UTF-8 byte-order mark at the very start is dropped; a
// file that starts with a UTF-16 mark (FF FE little-endian, FE FF
// big-endian: what Windows PowerShell writes by default) is converted to
// UTF-8, an unpaired surrogate or a last odd byte giving U+FFFD. UTF-16
// without a mark is refused: guessed from its NUL bytes it could be read,
// but a file that looks like one may be anything, and one that is read
// wrongly runs wrong commands; saved again with its mark it is read. Anything
// else passes as bytes, a mark elsewhere included.
class TextSource final : public ByteSource {
 public:
  explicit TextSource(ByteSource& raw) : raw_(raw), chunk_(64 * 1024) {}

  // Whether a read failed because the file is UTF-16 without a mark.
  bool refused() const { return form_ == Form::unmarkedUtf16; }

  Expected<std::size_t> read(char* buffer, std::size_t size) override {
    while (taken_ == pending_.size()) {
      if (failure_) return *failure_;
      if (ended_) return std::size_t{0};
      if (Status failed = fill(); !failed.ok()) return failed.error();
    }
    const std::size_t n = std::min(size, pending_.size() - taken_);
    std::copy_n(pending_.data() + taken_, n, buffer);
    taken_ += n;
    return n;
  }

 private:
  enum class Form { unknown, bytes, utf16le, utf16be, unmarkedUtf16 };

  // The first bytes are held back until they tell the file's form (a mark
  // may arrive split across reads); at the end, what could not be completed
  // (an odd byte, a lone high surrogate) becomes U+FFFD rather than vanish.
  // A read error while they are held ends the file there: what came before
  // it is handed out first, as it would have been from a longer file.
  Status fill() {
    pending_.clear();
    taken_ = 0;
    Expected<std::size_t> got = raw_.read(chunk_.data(), chunk_.size());
    if (!got) {
      if (form_ != Form::unknown || head_.empty()) return got.error();
      failure_ = got.error();
    }
    std::string_view data(chunk_.data(), got ? *got : 0);
    const bool end = data.empty();
    if (form_ == Form::unknown) {
      head_.append(data);
      if (!decide(end)) return Status::success();
      data = head_;
    }
    if (form_ == Form::unmarkedUtf16) return Error(std::string(unmarkedUtf16));
    if (form_ == Form::bytes) {
      pending_.append(data);
    } else {
      decode(data);
    }
    head_.clear();
    if (end) {
      ended_ = true;
      if (odd_) pending_ += replacement;
      if (held_) pending_ += replacement;
    }
    return Status::success();
  }

  // Tells the form from the first bytes, once there are enough or the file
  // has ended; drops the mark from head_.
  bool decide(bool end) {
    static constexpr std::string_view utf8Mark = "\xEF\xBB\xBF";
    const std::string_view head = head_;
    if (!end && head.size() < 3 && utf8Mark.substr(0, head.size()) == head) return false;
    if (!end && (head == "\xFF" || head == "\xFE")) return false;
    if (head.substr(0, 3) == utf8Mark) {
      form_ = Form::bytes;
      head_.erase(0, 3);
    } else if (head.substr(0, 2) == "\xFF\xFE") {
      form_ = Form::utf16le;
      head_.erase(0, 2);
    } else if (head.substr(0, 2) == "\xFE\xFF") {
      form_ = Form::utf16be;
      head_.erase(0, 2);
    } else if (!end && head.size() < sniffLength) {
      return false;
    } else {
      form_ = looksLikeUnmarkedUtf16(head.substr(0, sniffLength)) ? Form::unmarkedUtf16 : Form::bytes;
    }
    return true;
  }

  // Appends the UTF-8 of `data`'s UTF-16 units, keeping an odd last byte and
  // a last high surrogate for the next chunk.
  void decode(std::string_view data) {
    if (data.empty()) return;
    std::u16string units;
    if (held_) units.push_back(*held_);
    held_.reset();
    std::size_t i = 0;
    if (odd_) {
      units.push_back(unit(*odd_, data[0]));
      odd_.reset();
      i = 1;
    }
    for (; i + 1 < data.size(); i += 2) units.push_back(unit(data[i], data[i + 1]));
    if (i < data.size()) odd_ = data[i];
    if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) {
      held_ = units.back();
      units.pop_back();
    }
    pending_ += utf16ToUtf8(units);
  }

  char16_t unit(char first, char second) const {
    const auto a = static_cast<unsigned char>(first), b = static_cast<unsigned char>(second);
    return static_cast<char16_t>(form_ == Form::utf16le ? a | b << 8 : a << 8 | b);
  }

  static constexpr std::string_view replacement = "\xEF\xBF\xBD";

  ByteSource& raw_;
  std::vector<char> chunk_;
  Form form_ = Form::unknown;
  std::string head_;              // the first bytes, until the form is known
  std::optional<char> odd_;       // a byte of a unit split between chunks
  std::optional<char16_t> held_;  // a high surrogate waiting for its pair
  std::optional<Error> failure_;  // a read error, given once the held bytes are out
  std::string pending_;           // text not yet handed out
  std::size_t taken_ = 0;
  bool ended_ = false;
};

}  // namespace

Expected<std::string> readWholeText(ByteSource& file, std::size_t most) {
  TextSource text(file);
  std::string out;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    Expected<std::size_t> got = text.read(buffer.data(), buffer.size());
    if (!got) return got.error();
    if (*got == 0) return out;
    if (*got > most - out.size()) return Error("more than " + std::to_string(most) + " bytes");
    out.append(buffer.data(), *got);
  }
}

TaskLine classifyTaskLine(std::string_view rawLine) {
  TaskLine t;
  t.line = trimWhiteSpace(rawLine);
  if (t.line.empty()) return t;
  if (t.line.front() == '#') {
    t.kind = t.line.starts_with(directivePrefix) ? LineKind::directive : LineKind::comment;
    if (t.kind == LineKind::directive) t.rest = t.line.substr(directivePrefix.size());
    return t;
  }
  std::vector<std::string_view> parts = splitFields(t.line);
  if (parts.size() < 6) {
    t.kind = LineKind::invalid;
    return t;
  }
  t.kind = LineKind::task;
  t.scheduleText = joinFields(parts, 0, 5);
  t.command = joinFields(parts, 5, parts.size());
  return t;
}

namespace {

// Cuts bytes into lines, holding only the current one up to the limit plus
// one byte, enough to tell a line that is too long; the rest of such a line
// is dropped as it arrives, so memory stays bounded whatever the file holds.
// Each line goes to `take` without its LF (and without a CR before the LF),
// or nothing for a line over the limit.
template <class Take>
class LineCutter {
 public:
  explicit LineCutter(Take take) : take_(std::move(take)) {}

  void feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const std::size_t lf = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, lf);
      if (!overLong_) {
        if (piece.size() > maxTaskLineLength - line_.size()) {
          overLong_ = true;
        } else {
          line_.append(piece);
        }
      }
      if (lf == std::string_view::npos) return;
      endLine(false);
      chunk.remove_prefix(lf + 1);
    }
  }

  // The last line, when the bytes do not end with an LF.
  void finish() {
    if (!line_.empty() || overLong_) endLine(true);
  }

 private:
  void endLine(bool lastWithoutLf) {
    if (overLong_) {
      take_(std::nullopt);
    } else {
      if (!lastWithoutLf && !line_.empty() && line_.back() == '\r') line_.pop_back();
      take_(std::optional<std::string_view>(line_));
    }
    line_.clear();
    overLong_ = false;
  }

  Take take_;
  std::string line_;
  bool overLong_ = false;
};

// The directives read since the last line that was not blank or a comment:
// the settings they give the next line, or that one of them was refused.
class PendingDirectives {
 public:
  explicit PendingDirectives(const TaskSettings& defaults) : defaults_(defaults), settings_(defaults) {}

  // Takes the directive `rest` of line `line`: nothing, or why it is
  // refused.
  Status take(std::string_view rest, long long line) {
    lines_.push_back(line);
    Expected<Directive> directive = readDirective(rest);
    if (!directive) return fail(directive.error());
    if (directive->setsTimeLimit && timeLimitLine_) {
      return fail(Error("time-limit already given on line " + std::to_string(*timeLimitLine_)));
    }
    if (directive->overlap && overlapLine_) {
      return fail(Error("overlap already given on line " + std::to_string(*overlapLine_)));
    }
    if (directive->catchUp && catchUpLine_) {
      return fail(Error("catch-up already given on line " + std::to_string(*catchUpLine_)));
    }
    if (directive->catchUpWithin && catchUpWithinLine_) {
      return fail(Error("catch-up-within already given on line " + std::to_string(*catchUpWithinLine_)));
    }
    if (directive->setsTimeLimit) timeLimitLine_ = line;
    if (directive->overlap) overlapLine_ = line;
    if (directive->catchUp) catchUpLine_ = line;
    if (directive->catchUpWithin) catchUpWithinLine_ = line;
    if (!refused_) settings_ = directive->over(settings_);
    return Status::success();
  }

  // The settings of the line that follows, which ends the directives.
  TaskSettings end() {
    const TaskSettings settings = refused_ ? defaults_ : settings_;
    *this = PendingDirectives(defaults_);
    return settings;
  }

  // The lines of the directives read, none refused.
  const std::vector<long long>& lines() const { return lines_; }

 private:
  Status fail(Error why) {
    refused_ = true;
    lines_.pop_back();
    return why;
  }

  TaskSettings defaults_;
  TaskSettings settings_;
  bool refused_ = false;
  std::vector<long long> lines_;
  std::optional<long long> timeLimitLine_, overlapLine_, catchUpLine_, catchUpWithinLine_;
};

}  // namespace

TaskLineCounts readTaskLines(ByteSource& bytes, const AddTask& add, const ReportMessage& report,
                             std::string_view fileName, const TaskSettings& defaults) {
  TextSource file(bytes);
  TaskLineCounts count;
  long long lineNumber = 0;
  PendingDirectives directives(defaults);
  LineCutter lines([&](std::optional<std::string_view> raw) {
    ++lineNumber;
    if (!raw) {
      report(message("Warning: Skipping line %d of %s: longer than 65535 bytes", lineNumber, fileName), lineNumber);
      ++count.refused;
      directives.end();
      return;
    }
    TaskLine t = classifyTaskLine(*raw);
    if (t.kind == LineKind::directive) {
      if (Status refused = directives.take(t.rest, lineNumber); !refused.ok()) {
        report(message("Warning: Skipping directive on line %d of %s: %v; the next task is scheduled with the "
                       "default settings",
                       lineNumber, fileName, refused.error()),
               lineNumber);
        ++count.refused;
      }
      return;
    }
    // A line saved in a legacy code page ("ANSI") is not read as one, which
    // would be a guess: its bytes go on as they are, and a task on it is
    // still registered, as it always was. Its command may well run (the
    // bytes may sit in an argument that does not matter), and a load that
    // dropped it would stop a task that ran until now. Comments are never
    // read, so their bytes do not matter.
    if (t.kind == LineKind::empty || t.kind == LineKind::comment) return;
    const TaskSettings settings = directives.end();
    if (!isValidUtf8(t.line)) {
      report(message("Warning: Line %d of %s is not valid UTF-8; save the file as UTF-8", lineNumber, fileName),
             lineNumber);
    }
    if (t.kind == LineKind::invalid) {
      report(message("Skipping invalid line: %s", t.line), lineNumber);
      ++count.refused;
      return;
    }
    if (Status refused = add(t.scheduleText, t.command, settings); !refused.ok()) {
      report(message("Error scheduling [%s]: %v", t.command, refused.error()), lineNumber);
      ++count.refused;
    } else {
      report(message("Scheduled: [%s] -> %s", t.scheduleText, t.command), lineNumber);
      ++count.registered;
    }
  });

  std::vector<char> buffer(64 * 1024);
  for (;;) {
    Expected<std::size_t> got = file.read(buffer.data(), buffer.size());
    if (!got) {
      if (file.refused()) {
        report(message("Error: %s is UTF-16 without a byte-order mark (NUL bytes between its characters): no task "
                       "is read from it; save it as UTF-8",
                       fileName),
               std::nullopt);
      } else {
        report(message("Warning: Could not read %s: %v", fileName, got.error()), std::nullopt);
      }
      return count;
    }
    if (*got == 0) break;
    lines.feed(std::string_view(buffer.data(), *got));
  }
  lines.finish();
  for (long long line : directives.lines()) {
    report(message("Warning: Skipping directive on line %d of %s: no task line follows it", line, fileName), line);
    ++count.refused;
  }
  return count;
}

}  // namespace orbilet
