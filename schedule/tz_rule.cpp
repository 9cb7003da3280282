/*
 * Parses a TZ rule string and answers instants from it. RuleReader walks the text once with a
 * single cursor; each helper consumes its piece or fails, and any failure ends the whole parse.
 * Offsets are turned to count east as they are read. RuleZone then keeps the parsed rule and works
 * out the change dates of the years around each queried instant through periodFromYearRules.
 */
#include "schedule/tz_rule.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "schedule/year_rules.h"

namespace orbilet {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// The day of a rule: "Jn" (1..365, 29 February never counted), "n" (0..365)
// or "Mm.w.d" (weekday d of week w of month m, week 5 being the last).
struct RuleDate {
  enum Kind { julianNoLeap, julianZero, monthWeekDay } kind = monthWeekDay;
  int n = 0;
  int month = 0;
  int week = 0;
  int weekday = 0;
  seconds time = hours(2);  // local time of day of the change
};

struct ZoneRule {
  seconds stdOffset{0};  // east of Greenwich
  bool hasDst = false;
  seconds dstOffset{0};
  RuleDate start;  // standard to daylight time, at local standard time
  RuleDate end;    // daylight to standard time, at local daylight time
};

sys_days ruleDay(int year, const RuleDate& d) {
  const sys_days jan1{std::chrono::year{year} / std::chrono::January / 1};
  switch (d.kind) {
    case RuleDate::julianNoLeap: {
      int n = d.n - 1;
      // January and February have 59 days without 29 February, so J60 must be 1 March every year:
      // jan1 + 59 in an ordinary year, jan1 + 60 in a leap year.
      if (std::chrono::year{year}.is_leap() && d.n >= 60) ++n;
      return jan1 + days(n);
    }
    case RuleDate::julianZero:
      // Here 29 February counts: day 59 is 1 March in an ordinary year but 29 February in a leap
      // year. Day 365 of an ordinary year runs on to 1 January of the next.
      return jan1 + days(d.n);
    case RuleDate::monthWeekDay:
      break;
  }
  return weekdayOfMonth(year, static_cast<unsigned>(d.month), static_cast<unsigned>(d.weekday),
                        static_cast<unsigned>(d.week));
}

// The rules of a string are the same every year; only the dates move.
YearRules yearRules(const ZoneRule& rule, int year) {
  // Both times stay local; periodFromYearRules subtracts the offsets. The time of day may be
  // negative or over 24 hours and simply moves the change to another day: "M10.5.0/-1" is 23:00 on
  // the Saturday before the last Sunday of October.
  return YearRules{rule.stdOffset, rule.hasDst, rule.dstOffset,
                   sys_seconds{ruleDay(year, rule.start)} + rule.start.time,
                   sys_seconds{ruleDay(year, rule.end)} + rule.end.time};
}

class RuleReader {
 public:
  explicit RuleReader(std::string_view text) : text_(text) {}

  // The zone's abbreviations as read by read(): "CET/CEST", or "JST".
  const std::string& names() const { return names_; }

  // The text may end after the standard offset, after the daylight name or its offset, or after
  // both dates; anywhere else, or with text left over, the result is nullopt.
  // "CET-1CEST,M3.5.0,M10.5.0/3" gives offsets of +1 and +2 hours, a start at 02:00 and an end at
  // 03:00.
  std::optional<ZoneRule> read() {
    ZoneRule rule;
    if (!name()) return std::nullopt;
    auto stdWest = signedTime(24);
    if (!stdWest) return std::nullopt;
    // The string counts hours west and ZoneRule counts east, so "EST5" becomes -18000 seconds.
    rule.stdOffset = -*stdWest;
    if (atEnd()) return rule;
    if (!name()) return std::nullopt;
    rule.hasDst = true;
    // Daylight time is one hour ahead of standard time unless the string gives its own offset.
    rule.dstOffset = rule.stdOffset + hours(1);
    if (!atEnd() && peek() != ',') {
      auto dstWest = signedTime(24);
      if (!dstWest) return std::nullopt;
      rule.dstOffset = -*dstWest;
    }
    if (atEnd()) {
      // With no dates given, daylight time runs from the second Sunday of March to the first
      // Sunday of November, changing at 02:00 local time.
      rule.start = RuleDate{RuleDate::monthWeekDay, 0, 3, 2, 0, hours(2)};
      rule.end = RuleDate{RuleDate::monthWeekDay, 0, 11, 1, 0, hours(2)};
      return rule;
    }
    if (!take(',')) return std::nullopt;
    auto start = date();
    if (!start || !take(',')) return std::nullopt;
    auto end = date();
    if (!end || !atEnd()) return std::nullopt;
    rule.start = *start;
    rule.end = *end;
    return rule;
  }

 private:
  bool atEnd() const { return pos_ == text_.size(); }
  char peek() const { return text_[pos_]; }
  bool take(char c) {
    if (atEnd() || peek() != c) return false;
    ++pos_;
    return true;
  }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  // "EST" or "<-03>": letters only, or anything but '>' between angle
  // brackets. The names read so far are kept in names_ ("CET/CEST").
  bool name() {
    std::size_t from = pos_;
    std::size_t to = pos_;
    if (take('<')) {
      // The name starts after the bracket, so neither bracket enters names_.
      from = pos_;
      while (!atEnd() && peek() != '>') ++pos_;
      if (atEnd() || pos_ - from < 3) return false;
      // `to` stops at the '>' while the cursor steps over it, ready for the offset.
      to = pos_++;
    } else {
      while (!atEnd() && isAlpha(peek())) ++pos_;
      if (pos_ - from < 3) return false;
      to = pos_;
    }
    if (!names_.empty()) names_ += '/';
    names_ += text_.substr(from, to - from);
    return true;
  }

  std::optional<int> number(int max) {
    if (atEnd() || !isDigit(peek())) return std::nullopt;
    int value = 0;
    while (!atEnd() && isDigit(peek())) {
      value = value * 10 + (peek() - '0');
      // Testing after each digit keeps the value from overflowing however long the run of digits
      // is. A failure leaves the cursor inside the number, which does no harm as the callers give
      // up too.
      if (value > max) return std::nullopt;
      ++pos_;
    }
    return value;
  }

  // [+-]hh[:mm[:ss]]
  std::optional<seconds> signedTime(int maxHours) {
    int sign = 1;
    if (take('-')) {
      sign = -1;
    } else {
      // The plus sign is optional, so the result is ignored.
      take('+');
    }
    auto h = number(maxHours);
    if (!h) return std::nullopt;
    seconds value = hours(*h);
    if (take(':')) {
      auto m = number(59);
      if (!m) return std::nullopt;
      value += std::chrono::minutes(*m);
      if (take(':')) {
        auto s = number(59);
        if (!s) return std::nullopt;
        value += seconds(*s);
      }
    }
    // The sign applies to the whole sum: "-3:30" is -12600 seconds, where negating the hours alone
    // would give -9000.
    return sign * value;
  }

  std::optional<RuleDate> date() {
    RuleDate d;
    if (take('J')) {
      auto n = number(365);
      if (!n || *n < 1) return std::nullopt;
      d.kind = RuleDate::julianNoLeap;
      d.n = *n;
    } else if (take('M')) {
      auto m = number(12);
      if (!m || *m < 1 || !take('.')) return std::nullopt;
      auto w = number(5);
      if (!w || *w < 1 || !take('.')) return std::nullopt;
      // Weekday 0 is Sunday, so zero is valid here, unlike for month and week.
      auto wd = number(6);
      if (!wd) return std::nullopt;
      d.kind = RuleDate::monthWeekDay;
      d.month = *m;
      d.week = *w;
      d.weekday = *wd;
    } else {
      auto n = number(365);
      if (!n) return std::nullopt;
      d.kind = RuleDate::julianZero;
      d.n = *n;
    }
    if (take('/')) {
      // Up to 167 hours either way, so a change can fall almost a week from the named day. Without
      // a "/time" the default of 02:00 stays.
      auto t = signedTime(167);
      if (!t) return std::nullopt;
      d.time = *t;
    }
    return d;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string names_;
};

class RuleZone final : public TimeZone {
 public:
  RuleZone(ZoneRule rule, std::string name) : rule_(rule), name_(std::move(name)) {}
  ZonePeriod periodAt(sys_seconds at) const override {
    if (!rule_.hasDst) return ZonePeriod{rule_.stdOffset};
    return periodFromYearRules([this](int year) { return yearRules(rule_, year); }, at);
  }
  std::string name() const override { return name_; }

 private:
  ZoneRule rule_;
  std::string name_;
};

// The zone of a rule string, named `name` or else by its abbreviations.
Expected<ZonePtr> ruleZone(std::string_view rule, std::optional<std::string> name) {
  RuleReader reader(rule);
  const std::optional<ZoneRule> parsed = reader.read();
  if (!parsed) return Error("bad time zone rule " + std::string(rule));
  // names() is complete only once read() has succeeded. A given name is kept even when empty; only
  // nullopt falls back to the abbreviations.
  return ZonePtr(std::make_shared<RuleZone>(*parsed, name ? std::move(*name) : reader.names()));
}

}  // namespace

Expected<ZonePtr> parseZoneRule(std::string_view rule, std::string name) { return ruleZone(rule, std::move(name)); }

Expected<ZonePtr> parseZoneRule(std::string_view rule) { return ruleZone(rule, std::nullopt); }

}  // namespace orbilet
