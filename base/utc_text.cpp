#include "base/utc_text.h"

#include <charconv>
#include <cstdio>

namespace orbilet {
namespace {

using std::chrono::floor;

// The digits of `text` at [at, at + count) as a number; none when any is not
// a digit.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  const char* first = text.data() + at;
  const auto [end, error] = std::from_chars(first, first + count, value);
  if (error != std::errc() || end != first + count || *first == '-' || *first == '+') return std::nullopt;
  return value;
}

}  // namespace

std::string utcText(UtcInstant instant, bool withMilliseconds) {
  const auto day = floor<std::chrono::days>(instant);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{floor<std::chrono::milliseconds>(instant - day)};
  char text[48];
  const int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                                   static_cast<int>(time.seconds().count()));
  std::string out(text, static_cast<std::size_t>(length));
  if (withMilliseconds) {
    std::snprintf(text, sizeof text, ".%03d", static_cast<int>(time.subseconds().count()));
    out += text;
  }
  return out + "Z";
}

std::optional<UtcInstant> parseUtcText(std::string_view text) {
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::chrono::nanoseconds fraction{0};
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    std::size_t count = 0;
    while (at + 1 + count < text.size() && count < 10 && text[at + 1 + count] >= '0' && text[at + 1 + count] <= '9') {
      ++count;
    }
    if (count == 0 || count > 9) return std::nullopt;
    long long nanos = *digits(text, at + 1, count);
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    fraction = std::chrono::nanoseconds(nanos);
    at += 1 + count;
  }
  if (at + 1 != text.size() || text[at] != 'Z') return std::nullopt;
  return UtcInstant(std::chrono::sys_days(date)) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second) + fraction;
}

}  // namespace orbilet
