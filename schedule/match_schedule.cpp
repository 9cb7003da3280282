#include "schedule/match_schedule.h"

#include <string>
#include <vector>

#include "schedule/time_zone.h"
#include "schedule/white_space.h"

namespace orbilet {
namespace {

// The range and names of one field. Names are three ASCII letters; the first
// name stands for `min`, the next for min + 1, and so on.
struct FieldRule {
  std::int64_t min;
  std::int64_t max;
  const std::string_view* names;
  int nameCount;
};

constexpr std::string_view monthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                           "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::string_view weekdayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr FieldRule minuteRule{0, 59, nullptr, 0};
constexpr FieldRule hourRule{0, 23, nullptr, 0};
constexpr FieldRule monthDayRule{1, 31, nullptr, 0};
constexpr FieldRule monthRule{1, 12, monthNames, 12};
constexpr FieldRule weekdayRule{0, 6, weekdayNames, 7};

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

// The piece lower-cased character by character, written to `out` when it has
// exactly three characters that all lower to ASCII. A name is plain ASCII, so
// only characters whose lower case is an ASCII letter can be part of one:
// 'A'..'Z', U+0130 (capital I with dot above, lowering to 'i') and U+212A
// (the Kelvin sign, lowering to 'k'). Any other non-ASCII character, or a
// byte that is not valid UTF-8, rules the piece out as a name.
bool lowerThreeLetters(std::string_view piece, char (&out)[3]) {
  int n = 0;
  for (std::size_t i = 0; i < piece.size();) {
    if (n == 3) return false;
    unsigned char b = static_cast<unsigned char>(piece[i]);
    if (b < 0x80) {
      out[n++] = (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
      ++i;
    } else if (piece.substr(i, 2) == "\xC4\xB0") {
      out[n++] = 'i';
      i += 2;
    } else if (piece.substr(i, 3) == "\xE2\x84\xAA") {
      out[n++] = 'k';
      i += 3;
    } else {
      return false;
    }
  }
  return n == 3;
}

bool lookUpName(std::string_view piece, const FieldRule& rule, std::int64_t& value) {
  char lower[3];
  if (!lowerThreeLetters(piece, lower)) return false;
  std::string_view key(lower, 3);
  for (int k = 0; k < rule.nameCount; ++k) {
    if (rule.names[k] == key) {
      value = rule.min + k;
      return true;
    }
  }
  return false;
}

// An optional sign and one or more ASCII digits, in the signed 64-bit range,
// not below zero.
Status readNumber(std::string_view piece, std::int64_t& value) {
  std::size_t i = 0;
  bool negative = false;
  if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
    negative = piece[0] == '-';
    i = 1;
  }
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  bool tooLarge = false;
  bool syntaxOk = i < piece.size();
  for (; i < piece.size(); ++i) {
    unsigned d = static_cast<unsigned char>(piece[i]) - unsigned{'0'};
    if (d > 9) {
      syntaxOk = false;
      break;
    }
    if (magnitude > (limit - d) / 10) {
      tooLarge = true;
    } else {
      magnitude = magnitude * 10 + d;
    }
  }
  if (!syntaxOk || tooLarge) {
    return Error("failed to parse int from " + std::string(piece) + ": invalid number " +
                 quoted(piece) + (syntaxOk ? ": value out of range" : ": invalid syntax"));
  }
  // Two's complement wrap is defined for the conversion, and gives -2^63 for
  // a magnitude of 2^63.
  value = static_cast<std::int64_t>(negative ? ~magnitude + 1 : magnitude);
  if (value < 0) {
    return Error("negative number (" + std::to_string(value) + ") not allowed: " + std::string(piece));
  }
  return std::nullopt;
}

// A start or an end: a name of the field, or else a number.
Status readValue(std::string_view piece, const FieldRule& rule, std::int64_t& value) {
  if (rule.names != nullptr && lookUpName(piece, rule, value)) return std::nullopt;
  return readNumber(piece, value);
}

// Adds the values of one item to `set`. The range part is read before the
// count of slashes is judged, and the start before the count of hyphens, so
// '1-2-x' reports its hyphens and 'x-2-3' its unreadable start.
Status readItem(std::string_view item, const FieldRule& rule, std::uint64_t& set) {
  const std::size_t slash = item.find('/');
  const std::string_view rangePart = item.substr(0, slash);
  const std::size_t hyphen = rangePart.find('-');
  const std::string_view first = rangePart.substr(0, hyphen);

  std::int64_t start = 0;
  std::int64_t end = 0;
  bool unrestricted = false;
  if (first == "*" || first == "?") {
    start = rule.min;
    end = rule.max;
    unrestricted = true;
  } else {
    if (Status s = readValue(first, rule, start)) return s;
    end = start;
    if (hyphen != std::string_view::npos) {
      const std::string_view second = rangePart.substr(hyphen + 1);
      if (second.find('-') != std::string_view::npos) {
        return Error("too many hyphens: " + std::string(item));
      }
      if (Status s = readValue(second, rule, end)) return s;
    }
  }

  std::int64_t step = 1;
  if (slash != std::string_view::npos) {
    const std::string_view stepText = item.substr(slash + 1);
    if (stepText.find('/') != std::string_view::npos) {
      return Error("too many slashes: " + std::string(item));
    }
    if (Status s = readNumber(stepText, step)) return s;
    // '5/15' runs from 5 to the top of the field.
    if (!unrestricted && hyphen == std::string_view::npos) end = rule.max;
    if (step > 1) unrestricted = false;
  }

  if (start < rule.min) {
    return Error("beginning of range (" + std::to_string(start) + ") below minimum (" +
                 std::to_string(rule.min) + "): " + std::string(item));
  }
  if (end > rule.max) {
    return Error("end of range (" + std::to_string(end) + ") above maximum (" +
                 std::to_string(rule.max) + "): " + std::string(item));
  }
  if (start > end) {
    return Error("beginning of range (" + std::to_string(start) + ") beyond end of range (" +
                 std::to_string(end) + "): " + std::string(item));
  }
  if (step == 0) return Error("step of range should be a positive number: " + std::string(item));

  // Here 0 <= start <= end <= 59 and 1 <= step < 2^63, so value + step stays
  // below 2^64 and the unsigned sum cannot wrap onto a small value.
  const auto last = static_cast<std::uint64_t>(end);
  if (step == 1) {
    set |= ((std::uint64_t{2} << last) - 1) & ~((std::uint64_t{1} << start) - 1);
  } else {
    for (auto v = static_cast<std::uint64_t>(start); v <= last; v += static_cast<std::uint64_t>(step)) {
      set |= std::uint64_t{1} << v;
    }
  }
  if (unrestricted) set |= starFlag;
  return std::nullopt;
}

// A field: items separated by commas, empty items skipped.
Status readField(std::string_view field, const FieldRule& rule, std::uint64_t& set) {
  set = 0;
  std::size_t begin = 0;
  while (begin <= field.size()) {
    std::size_t comma = field.find(',', begin);
    if (comma == std::string_view::npos) comma = field.size();
    if (comma > begin) {
      if (Status s = readItem(field.substr(begin, comma - begin), rule, set)) return s;
    }
    begin = comma + 1;
  }
  return std::nullopt;
}

// The text after '@every ' is never taken as a repeating interval.
std::string durationExplanation(std::string_view interval) {
  return "invalid duration " + quoted(interval);
}

}  // namespace

Expected<MatchSchedule> parseSchedule(std::string_view text) {
  if (text.starts_with("TZ=") || text.starts_with("CRON_TZ=")) {
    const std::size_t eq = text.find('=');
    const std::size_t space = text.find(' ');
    const std::string_view name =
        text.substr(eq + 1, space == std::string_view::npos ? std::string_view::npos : space - eq - 1);
    Expected<ZonePtr> zone = lookupZone(name);
    if (!zone) return Error("provided bad location " + std::string(name) + ": " + zone.error().text());
    text = space == std::string_view::npos ? std::string_view() : trimWhiteSpace(text.substr(space + 1));
  }

  if (text.starts_with('@')) {
    constexpr std::string_view every = "@every ";
    if (text.starts_with(every)) {
      return Error("failed to parse duration " + std::string(text) + ": " +
                   durationExplanation(text.substr(every.size())));
    }
    return Error("unrecognized descriptor: " + std::string(text));
  }

  const std::vector<std::string_view> fields = splitFields(text);
  if (fields.size() != 5) {
    std::string found;
    for (std::string_view f : fields) {
      if (!found.empty()) found += ' ';
      found += f;
    }
    return Error("expected exactly 5 fields, found " + std::to_string(fields.size()) + ": [" + found +
                 "]");
  }

  MatchSchedule m;
  m.secondSet = 1;
  if (Status s = readField(fields[0], minuteRule, m.minuteSet)) return *s;
  if (Status s = readField(fields[1], hourRule, m.hourSet)) return *s;
  if (Status s = readField(fields[2], monthDayRule, m.monthDaySet)) return *s;
  if (Status s = readField(fields[3], monthRule, m.monthSet)) return *s;
  if (Status s = readField(fields[4], weekdayRule, m.weekdaySet)) return *s;
  return m;
}

}  // namespace orbilet
