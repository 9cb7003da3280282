#include "schedule/match_schedule.h"

#include <string>
#include <utility>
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

// Refusals are rare: they are built out of the way of the accepting path.
[[gnu::cold, gnu::noinline]] bool refuse(std::string& fault, std::string text) {
  fault = std::move(text);
  return false;
}

[[gnu::cold, gnu::noinline]] bool refuseNumber(std::string& fault, std::string_view piece, bool outOfRange) {
  std::string p(piece);
  return refuse(fault, "failed to parse int from " + p + ": invalid number \"" + p +
                           "\": " + (outOfRange ? "value out of range" : "invalid syntax"));
}

[[gnu::cold, gnu::noinline]] bool refuseRange(std::string& fault, const char* what, std::int64_t a, const char* between,
                                              std::int64_t b, std::string_view item) {
  return refuse(fault, what + std::to_string(a) + between + std::to_string(b) + "): " + std::string(item));
}

// The piece lower-cased character by character, packed one byte a letter,
// when it has exactly three characters that all lower to ASCII; else 0. A
// name is plain ASCII, so only characters whose lower case is an ASCII letter
// can be part of one: 'A'..'Z', U+0130 (capital I with dot above, lowering to
// 'i') and U+212A (the Kelvin sign, lowering to 'k'). Any other non-ASCII
// character, or a byte that is not valid UTF-8, rules the piece out.
std::uint32_t lowerThreeLetters(std::string_view piece) {
  std::uint32_t packed = 0;
  int n = 0;
  for (std::size_t i = 0; i < piece.size(); ++n) {
    if (n == 3) return 0;
    unsigned b = static_cast<unsigned char>(piece[i]);
    if (b < 0x80) {
      if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
      i += 1;
    } else if (piece.substr(i, 2) == "\xC4\xB0") {
      b = 'i';
      i += 2;
    } else if (piece.substr(i, 3) == "\xE2\x84\xAA") {
      b = 'k';
      i += 3;
    } else {
      return 0;
    }
    packed = packed << 8 | b;
  }
  return n == 3 ? packed : 0;
}

constexpr std::uint32_t packName(std::string_view name) {
  return std::uint32_t(static_cast<unsigned char>(name[0])) << 16 |
         std::uint32_t(static_cast<unsigned char>(name[1])) << 8 | static_cast<unsigned char>(name[2]);
}

bool lookUpName(std::string_view piece, const FieldRule& rule, std::int64_t& value) {
  const std::uint32_t key = lowerThreeLetters(piece);
  if (key == 0) return false;
  for (int k = 0; k < rule.nameCount; ++k) {
    if (packName(rule.names[k]) == key) {
      value = rule.min + k;
      return true;
    }
  }
  return false;
}

// An optional sign and one or more ASCII digits, in the signed 64-bit range,
// not below zero.
bool readNumber(std::string_view piece, std::int64_t& value, std::string& fault) {
  std::size_t i = 0;
  bool negative = false;
  if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
    negative = piece[0] == '-';
    i = 1;
  }
  if (i == piece.size()) return refuseNumber(fault, piece, false);
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  bool tooLarge = false;
  for (; i < piece.size(); ++i) {
    const unsigned d = static_cast<unsigned char>(piece[i]) - unsigned{'0'};
    if (d > 9) return refuseNumber(fault, piece, false);
    if (magnitude > (limit - d) / 10) {
      tooLarge = true;  // the rest is still checked for syntax
    } else {
      magnitude = magnitude * 10 + d;
    }
  }
  if (tooLarge) return refuseNumber(fault, piece, true);
  // The conversion wraps modulo 2^64, giving -2^63 for a magnitude of 2^63.
  value = static_cast<std::int64_t>(negative ? ~magnitude + 1 : magnitude);
  if (value < 0) {
    return refuse(fault, "negative number (" + std::to_string(value) + ") not allowed: " + std::string(piece));
  }
  return true;
}

// A start or an end: a name of the field, or else a number.
bool readValue(std::string_view piece, const FieldRule& rule, std::int64_t& value, std::string& fault) {
  if (rule.names != nullptr && lookUpName(piece, rule, value)) return true;
  return readNumber(piece, value, fault);
}

// Where the separators of an item stand: its first '/' and whether another
// follows, and its first '-' before that slash and whether another follows.
struct ItemMarks {
  std::size_t slash = std::string_view::npos;
  bool secondSlash = false;
  std::size_t hyphen = std::string_view::npos;
  bool secondHyphen = false;
};

ItemMarks markItem(std::string_view item) {
  constexpr std::size_t none = std::string_view::npos;
  ItemMarks marks;
  for (std::size_t i = 0; i < item.size(); ++i) {
    if (item[i] == '/') {
      if (marks.slash != none) {
        marks.secondSlash = true;
        break;
      }
      marks.slash = i;
    } else if (item[i] == '-' && marks.slash == none) {
      if (marks.hyphen != none) marks.secondHyphen = true;
      else marks.hyphen = i;
    }
  }
  return marks;
}

// The refusal of a range the field cannot hold, or of a step of zero.
bool checkRange(std::string_view item, const FieldRule& rule, std::int64_t start, std::int64_t end, std::int64_t step,
                std::string& fault) {
  if (start < rule.min) {
    return refuseRange(fault, "beginning of range (", start, ") below minimum (", rule.min, item);
  }
  if (end > rule.max) {
    return refuseRange(fault, "end of range (", end, ") above maximum (", rule.max, item);
  }
  if (start > end) {
    return refuseRange(fault, "beginning of range (", start, ") beyond end of range (", end, item);
  }
  if (step == 0) return refuse(fault, "step of range should be a positive number: " + std::string(item));
  return true;
}

// Adds start, start + step, ... up to end. Here 0 <= start <= end <= 59 and
// 1 <= step < 2^63, so value + step stays below 2^64 and the unsigned sum
// cannot wrap onto a small value.
void addValues(std::uint64_t& set, std::int64_t start, std::int64_t end, std::int64_t step) {
  const auto last = static_cast<std::uint64_t>(end);
  if (step == 1) {
    set |= ((std::uint64_t{2} << last) - 1) & ~((std::uint64_t{1} << start) - 1);
    return;
  }
  for (auto v = static_cast<std::uint64_t>(start); v <= last; v += static_cast<std::uint64_t>(step)) {
    set |= std::uint64_t{1} << v;
  }
}

// Adds the values of one item to `set`. The range part is read before the
// count of slashes is judged, and the start before the count of hyphens, so
// '1-2-x' reports its hyphens and 'x-2-3' its unreadable start.
bool readItem(std::string_view item, const FieldRule& rule, std::uint64_t& set, std::string& fault) {
  // The commonest items, "*" and a value of one or two digits within the
  // field, take a short way to the same result.
  if (item.size() == 1 && item[0] == '*') {
    set |= (((std::uint64_t{2} << rule.max) - 1) & ~((std::uint64_t{1} << rule.min) - 1)) | starFlag;
    return true;
  }
  if (item.size() <= 2) {
    const unsigned d0 = static_cast<unsigned char>(item[0]) - unsigned{'0'};
    const unsigned d1 = item.size() == 2 ? static_cast<unsigned char>(item[1]) - unsigned{'0'} : 0;
    const std::int64_t v = item.size() == 2 ? d0 * 10 + d1 : d0;
    if (d0 <= 9 && d1 <= 9 && v >= rule.min && v <= rule.max) {
      set |= std::uint64_t{1} << v;
      return true;
    }
  }

  constexpr std::size_t none = std::string_view::npos;
  const auto [slash, secondSlash, hyphen, secondHyphen] = markItem(item);
  const std::string_view rangePart = item.substr(0, slash);
  const std::string_view first = rangePart.substr(0, hyphen);

  std::int64_t start = 0;
  std::int64_t end = 0;
  bool unrestricted = false;
  if (first == "*" || first == "?") {
    start = rule.min;
    end = rule.max;
    unrestricted = true;
  } else {
    if (!readValue(first, rule, start, fault)) return false;
    end = start;
    if (secondHyphen) return refuse(fault, "too many hyphens: " + std::string(item));
    if (hyphen != none && !readValue(rangePart.substr(hyphen + 1), rule, end, fault)) return false;
  }

  std::int64_t step = 1;
  if (slash != none) {
    if (secondSlash) return refuse(fault, "too many slashes: " + std::string(item));
    if (!readNumber(item.substr(slash + 1), step, fault)) return false;
    // '5/15' runs from 5 to the top of the field.
    if (!unrestricted && hyphen == none) end = rule.max;
    if (step > 1) unrestricted = false;
  }

  if (!checkRange(item, rule, start, end, step, fault)) return false;
  addValues(set, start, end, step);
  if (unrestricted) set |= starFlag;
  return true;
}

// A field: items separated by commas, empty items skipped.
bool readField(std::string_view field, const FieldRule& rule, std::uint64_t& set, std::string& fault) {
  set = 0;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= field.size(); ++i) {
    if (i < field.size() && field[i] != ',') continue;
    if (i > begin && !readItem(field.substr(begin, i - begin), rule, set, fault)) return false;
    begin = i + 1;
  }
  return true;
}

// A leading "TZ=name " or "CRON_TZ=name ": `prefixed` set and `text` moved
// past it when the lookup knows the name, the refusal when it does not.
Status skipZonePrefix(std::string_view& text, bool& prefixed) {
  prefixed = text.starts_with("TZ=") || text.starts_with("CRON_TZ=");
  if (!prefixed) return Status::success();
  const std::size_t eq = text.find('=');
  const std::size_t space = text.find(' ');
  const std::string_view name =
      text.substr(eq + 1, space == std::string_view::npos ? std::string_view::npos : space - eq - 1);
  Expected<ZonePtr> found = lookupZone(name);
  if (!found) return Error("provided bad location " + std::string(name) + ": " + found.error().text());
  text = space == std::string_view::npos ? std::string_view() : trimWhiteSpace(text.substr(space + 1));
  return Status::success();
}

// The refusal of a text that does not hold five fields, listing them as the
// task line's own cutting sees them.
[[gnu::cold, gnu::noinline]] Error fieldCountError(std::string_view text) {
  const std::vector<std::string_view> found = splitFields(text);
  std::string joined;
  for (std::size_t k = 0; k < found.size(); ++k) {
    if (k > 0) joined += ' ';
    joined += found[k];
  }
  return Error("expected exactly 5 fields, found " + std::to_string(found.size()) + ": [" + joined + "]");
}

// The text after '@every ' is never taken as a repeating interval.
std::string durationExplanation(std::string_view interval) {
  return "invalid duration \"" + std::string(interval) + "\"";
}

}  // namespace

Expected<MatchSchedule> parseSchedule(std::string_view text) {
  const std::string_view whole = text;
  bool prefixed = false;
  if (Status refused = skipZonePrefix(text, prefixed); !refused.ok()) return refused.error();

  if (text.starts_with('@')) {
    constexpr std::string_view every = "@every ";
    if (text.starts_with(every)) {
      return Error("failed to parse duration " + std::string(text) + ": " +
                   durationExplanation(text.substr(every.size())));
    }
    return Error("unrecognized descriptor: " + std::string(text));
  }

  // The fields, cut at runs of white space. Printable ASCII other than the
  // space is never white space, so only the other bytes need the full test.
  const auto spaceAt = [text](std::size_t i) -> std::size_t {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b > 0x20 && b < 0x7F) return 0;
    return b == ' ' ? 1 : whiteSpaceAt(text, i);
  };
  std::string_view fields[5];
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = spaceAt(i)) {
      i += n;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && spaceAt(i) == 0) ++i;
    if (count < 5) fields[count] = text.substr(start, i - start);
    ++count;
  }
  if (count != 5) return fieldCountError(text);
  // Five fields after a prefix make six in all.
  if (prefixed) return fieldCountError(whole);

  MatchSchedule m;
  std::string fault;
  if (readField(fields[0], minuteRule, m.minuteSet, fault) && readField(fields[1], hourRule, m.hourSet, fault) &&
      readField(fields[2], monthDayRule, m.monthDaySet, fault) && readField(fields[3], monthRule, m.monthSet, fault) &&
      readField(fields[4], weekdayRule, m.weekdaySet, fault)) {
    return m;
  }
  return Error(std::move(fault));
}

}  // namespace orbilet
