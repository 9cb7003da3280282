/*
 * Turns an event and its time into one line of JSON. jsonLogLine writes the fixed members first,
 * then the fields in their given order, and sends names and texts through appendJsonString, which
 * escapes control characters and replaces malformed UTF-8. Both forms of rfc3339Text end in the
 * same layout: the one for a moment first works out the local calendar fields and then calls the
 * other. No state is kept between calls, so threads can build lines side by side.
 */
#include "daemon/log_json.h"

#include <charconv>
#include <cstdio>

namespace orbilet {
namespace {

// U+FFFD in UTF-8.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

void appendEscaped(std::string& out, unsigned code) {
  constexpr char hex[] = "0123456789abcdef";
  switch (code) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out.push_back(hex[code >> 4 & 0xF]);
      out.push_back(hex[code & 0xF]);
  }
}

// How many bytes from `i` on make a character: its length when they make one
// whole; else, as a negative number, how many of them begin one (at least
// one), which together become one U+FFFD.
long characterAt(const unsigned char* p, std::size_t i, std::size_t n) {
  const unsigned char c = p[i];
  std::size_t length = 0;
  // Bounds for the second byte only, narrowed below for some first bytes; later bytes may span the
  // full 0x80 to 0xBF.
  unsigned char low = 0x80, high = 0xBF;
  // Starts at C2 because C0 and C1 could begin only overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // No overlong forms, no surrogates.
    if (c == 0xE0) low = 0xA0;
    // ED followed by A0 or more would encode a surrogate, U+D800 to U+DFFF.
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    // No overlong forms, nothing past U+10FFFF.
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    // A continuation byte with no start before it, or a byte that starts nothing, is replaced
    // alone.
    return -1;
  }
  // Counts the bytes accepted so far. E2 82 followed by 'A' stops at 2 and gives -2: one
  // replacement, and 'A' is read next as itself. E0 80 stops at 1, since 80 is below A0, and the
  // 80 is then judged by itself.
  std::size_t fit = 1;
  for (; fit < length && i + fit < n; ++fit) {
    const unsigned char b = p[i + fit];
    if (fit == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) break;
  }
  return fit == length ? static_cast<long>(length) : -static_cast<long>(fit);
}

void appendNumber(std::string& out, long long value, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*lld", width, value);
  out += text;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  // Runs of bytes that need nothing are appended whole: a large output of
  // plain text costs one copy and a scan.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Start of the bytes not yet copied: everything from here to i goes out unchanged. keep() does
  // not move it, so each branch that calls keep() inside the loop must set it past the bytes it
  // replaced.
  std::size_t kept = 0;
  const auto keep = [&](std::size_t end) { out.append(text.data() + kept, end - kept); };
  while (i < n) {
    const unsigned char c = p[i];
    // DEL, 0x7F, is left out here and so reaches the escape below.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      keep(i);
      appendEscaped(out, c);
      kept = ++i;
      continue;
    }
    const long got = characterAt(p, i, n);
    // U+0080 to U+009F are control characters as well.
    if (got == 2 && c == 0xC2 && p[i + 1] < 0xA0) {
      keep(i);
      // After C2 the second byte equals the code point: C2 85 is 2 * 64 + 5 = 0x85. Reading it is
      // within bounds because a result of 2 means both bytes are there.
      appendEscaped(out, p[i + 1]);
      kept = i += 2;
      continue;
    }
    if (got > 0) {
      i += static_cast<std::size_t>(got);
      continue;
    }
    keep(i);
    out += replacement;
    // The negated count is at least one, so the loop moves on even through bytes that are all
    // malformed.
    kept = i += static_cast<std::size_t>(-got);
  }
  // Copies what follows the last replacement, or the whole text if nothing was replaced.
  keep(n);
  out.push_back('"');
}

std::string rfc3339Text(const LogTime& t) {
  std::string out;
  out.reserve(32);
  appendNumber(out, t.year, 4);
  out.push_back('-');
  appendNumber(out, t.month, 2);
  out.push_back('-');
  appendNumber(out, t.day, 2);
  out.push_back('T');
  appendNumber(out, t.hour, 2);
  out.push_back(':');
  appendNumber(out, t.minute, 2);
  out.push_back(':');
  appendNumber(out, t.second, 2);
  out.push_back('.');
  appendNumber(out, t.millisecond, 3);
  const int offset = t.utcOffsetSeconds;
  out.push_back(offset < 0 ? '-' : '+');
  // Split without its sign, which is already written: -12600 s gives 210 minutes, so "-03:30".
  const int minutes = (offset < 0 ? -offset : offset) / 60;
  appendNumber(out, minutes / 60, 2);
  out.push_back(':');
  appendNumber(out, minutes % 60, 2);
  return out;
}

std::string rfc3339Text(LogField::Moment at, std::chrono::seconds utcOffset) {
  using namespace std::chrono;
  // Adding the offset makes the calendar arithmetic below yield local fields, although the type
  // still says UTC. Rounding down, not towards zero, keeps the milliseconds from being negative
  // before 1970.
  const sys_time<milliseconds> local = floor<milliseconds>(at) + utcOffset;
  const sys_days day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss<milliseconds> time(local - day);
  return rfc3339Text(LogTime{static_cast<int>(date.year()), static_cast<int>(unsigned(date.month())),
                             static_cast<int>(unsigned(date.day())), static_cast<int>(time.hours().count()),
                             static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                             static_cast<int>(time.subseconds().count()), static_cast<int>(utcOffset.count())});
}

std::string jsonLogLine(const LogTime& time, const LogEvent& event) {
  // An estimate that saves reallocations; escapes can exceed it, and the string then grows.
  std::size_t size = 96 + event.name.size() + event.message.size();
  for (const LogField& field : event.fields) size += 8 + field.name().size() + field.text().size();
  std::string line;
  line.reserve(size);
  line += "{\"time\":\"";
  line += rfc3339Text(time);
  line += "\",\"level\":\"";
  line += levelName(event.level);
  line += "\",\"event\":";
  appendJsonString(line, event.name);
  line += ",\"message\":";
  appendJsonString(line, event.message);
  for (const LogField& field : event.fields) {
    line.push_back(',');
    appendJsonString(line, field.name());
    line.push_back(':');
    switch (field.kind()) {
      case LogField::Kind::text:
        appendJsonString(line, field.text());
        break;
      case LogField::Kind::number: {
        // The longest value, the lowest 64-bit integer, takes 20 characters. to_chars writes no
        // terminator, so the end pointer marks the length.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, field.number()).ptr;
        line.append(digits, end);
        break;
      }
      case LogField::Kind::flag:
        line += field.flag() ? "true" : "false";
        break;
      case LogField::Kind::time:
        line.push_back('"');
        // Holds only digits, 'T' and punctuation that JSON leaves alone, so it needs quotes but no
        // escaping.
        line += rfc3339Text(field.at(), field.utcOffset());
        line.push_back('"');
        break;
    }
  }
  line += "}\n";
  return line;
}

}  // namespace orbilet
