#include "schedule/tz_file.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace orbilet {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// ---- TZ rule strings ----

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
  using namespace std::chrono;
  const sys_days jan1{std::chrono::year{year} / January / 1};
  switch (d.kind) {
    case RuleDate::julianNoLeap: {
      int n = d.n - 1;
      if (std::chrono::year{year}.is_leap() && d.n >= 60) ++n;
      return jan1 + days(n);
    }
    case RuleDate::julianZero:
      return jan1 + days(d.n);
    case RuleDate::monthWeekDay:
      break;
  }
  const auto ym = std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(d.month)};
  const weekday wd{static_cast<unsigned>(d.weekday)};
  if (d.week == 5) return sys_days{ym / wd[last]};
  return sys_days{ym / wd[static_cast<unsigned>(d.week)]};
}

// The period of a rule that holds `at`, from the changes of the years around it.
ZonePeriod rulePeriod(const ZoneRule& rule, sys_seconds at) {
  if (!rule.hasDst) return ZonePeriod{rule.stdOffset, sys_seconds::min(), sys_seconds::max()};
  const int year = static_cast<int>(std::chrono::year_month_day{std::chrono::floor<days>(at)}.year());
  struct Event {
    sys_seconds when;
    int order;
    seconds offset;
  };
  std::array<Event, 8> events{};
  std::size_t count = 0;
  for (int y = year - 2; y <= year + 1; ++y) {
    const sys_seconds start = sys_seconds{ruleDay(y, rule.start)} + rule.start.time - rule.stdOffset;
    const sys_seconds end = sys_seconds{ruleDay(y, rule.end)} + rule.end.time - rule.dstOffset;
    events[count++] = {start, 2 * y, rule.dstOffset};
    events[count++] = {end, 2 * y + 1, rule.stdOffset};
  }
  std::sort(events.begin(), events.begin() + count,
            [](const Event& a, const Event& b) { return a.when != b.when ? a.when < b.when : a.order < b.order; });
  // Changes of offset: of events at one instant only the last counts.
  std::array<std::pair<sys_seconds, seconds>, 8> changes{};
  std::size_t changeCount = 0;
  seconds current = events[0].offset == rule.dstOffset ? rule.stdOffset : rule.dstOffset;
  for (std::size_t i = 0; i < count; ++i) {
    if (i + 1 < count && events[i + 1].when == events[i].when) continue;
    if (events[i].offset == current) continue;
    current = events[i].offset;
    changes[changeCount++] = {events[i].when, current};
  }
  if (changeCount == 0) return ZonePeriod{current, events[0].when, events[count - 1].when};
  // The window covers at least a year on each side of `at`.
  std::size_t i = 0;
  while (i < changeCount && changes[i].first <= at) ++i;
  ZonePeriod period;
  if (i == 0) {
    period.offset = changes[0].second == rule.dstOffset ? rule.stdOffset : rule.dstOffset;
    period.begin = events[0].when;
    period.end = changes[0].first;
  } else {
    period.offset = changes[i - 1].second;
    period.begin = changes[i - 1].first;
    period.end = i < changeCount ? changes[i].first : events[count - 1].when;
  }
  return period;
}

class RuleReader {
 public:
  explicit RuleReader(std::string_view text) : text_(text) {}

  // The zone's abbreviations as read by read(): "CET/CEST", or "JST".
  const std::string& names() const { return names_; }

  std::optional<ZoneRule> read() {
    ZoneRule rule;
    if (!name()) return std::nullopt;
    auto stdWest = signedTime(24);
    if (!stdWest) return std::nullopt;
    rule.stdOffset = -*stdWest;
    if (atEnd()) return rule;
    if (!name()) return std::nullopt;
    rule.hasDst = true;
    rule.dstOffset = rule.stdOffset + hours(1);
    if (!atEnd() && peek() != ',') {
      auto dstWest = signedTime(24);
      if (!dstWest) return std::nullopt;
      rule.dstOffset = -*dstWest;
    }
    if (atEnd()) {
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
      from = pos_;
      while (!atEnd() && peek() != '>') ++pos_;
      if (atEnd() || pos_ - from < 3) return false;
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
  ZonePeriod periodAt(sys_seconds at) const override { return rulePeriod(rule_, at); }
  std::string name() const override { return name_; }

 private:
  ZoneRule rule_;
  std::string name_;
};

// ---- TZif files ----

class TzifZone final : public TimeZone {
 public:
  TzifZone(std::vector<sys_seconds> times, std::vector<seconds> offsets, seconds initial,
           std::optional<ZoneRule> rule, std::string name)
      : times_(std::move(times)),
        offsets_(std::move(offsets)),
        initial_(initial),
        rule_(rule),
        name_(std::move(name)) {}

  ZonePeriod periodAt(sys_seconds at) const override {
    const std::size_t n = times_.size();
    const std::size_t i = static_cast<std::size_t>(std::upper_bound(times_.begin(), times_.end(), at) - times_.begin());
    if (i == 0) {
      if (n == 0 && rule_) return rulePeriod(*rule_, at);
      return ZonePeriod{initial_, sys_seconds::min(), n == 0 ? sys_seconds::max() : times_[0]};
    }
    if (i < n) return ZonePeriod{offsets_[i - 1], times_[i - 1], times_[i]};
    if (!rule_) return ZonePeriod{offsets_[n - 1], times_[n - 1], sys_seconds::max()};
    ZonePeriod period = rulePeriod(*rule_, at);
    period.begin = std::max(period.begin, times_[n - 1]);
    return period;
  }
  std::string name() const override { return name_; }

 private:
  std::vector<sys_seconds> times_;  // changes of offset, ascending
  std::vector<seconds> offsets_;    // the offset from each change on
  seconds initial_;                 // before the first change
  std::optional<ZoneRule> rule_;    // past the last change
  std::string name_;
};

class ByteReader {
 public:
  ByteReader(std::string_view bytes, std::size_t pos) : bytes_(bytes), pos_(pos) {}
  bool has(std::uint64_t n) const { return n <= bytes_.size() - pos_; }
  std::uint8_t u8() { return static_cast<std::uint8_t>(bytes_[pos_++]); }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
    return v;
  }
  std::int64_t i64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | u8();
    return static_cast<std::int64_t>(v);
  }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::size_t pos() const { return pos_; }
  void skip(std::uint64_t n) { pos_ += static_cast<std::size_t>(n); }

 private:
  std::string_view bytes_;
  std::size_t pos_;
};

struct TzifHeader {
  char version = 0;
  std::uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

std::optional<TzifHeader> readHeader(ByteReader& in) {
  if (!in.has(44)) return std::nullopt;
  TzifHeader h;
  const char magic[4] = {static_cast<char>(in.u8()), static_cast<char>(in.u8()), static_cast<char>(in.u8()),
                         static_cast<char>(in.u8())};
  if (std::string_view(magic, 4) != "TZif") return std::nullopt;
  h.version = static_cast<char>(in.u8());
  in.skip(15);
  h.isutcnt = in.u32();
  h.isstdcnt = in.u32();
  h.leapcnt = in.u32();
  h.timecnt = in.u32();
  h.typecnt = in.u32();
  h.charcnt = in.u32();
  return h;
}

std::uint64_t blockSize(const TzifHeader& h, std::uint64_t timeSize) {
  return std::uint64_t{h.timecnt} * (timeSize + 1) + std::uint64_t{h.typecnt} * 6 + h.charcnt +
         std::uint64_t{h.leapcnt} * (timeSize + 4) + h.isstdcnt + h.isutcnt;
}

// The rule string between two LFs that ends a file of version 2 or later,
// for instants past the last listed change; none when it is empty. The
// abbreviations it names are added to `name`: they tell a reader which zone
// this is. False when the rule is missing or malformed.
bool readFooter(std::string_view rest, std::optional<ZoneRule>& rule, std::string& name) {
  if (rest.size() < 2 || rest[0] != '\n') return false;
  const std::size_t close = rest.find('\n', 1);
  if (close == std::string_view::npos) return false;
  const std::string_view footer = rest.substr(1, close - 1);
  if (footer.empty()) return true;
  RuleReader reader(footer);
  rule = reader.read();
  if (!rule) return false;
  name += " (" + reader.names() + ")";
  return true;
}

}  // namespace

Expected<ZonePtr> parseZoneRule(std::string_view rule, std::string name) {
  auto parsed = RuleReader(rule).read();
  if (!parsed) return Error("bad time zone rule " + std::string(rule));
  return ZonePtr(std::make_shared<RuleZone>(*parsed, std::move(name)));
}

Expected<ZonePtr> parseTzFile(std::string_view bytes, std::string name) {
  const Error bad("bad time zone file " + name);
  ByteReader in(bytes, 0);
  auto header = readHeader(in);
  if (!header) return bad;
  std::uint64_t timeSize = 4;
  if (header->version >= '2') {
    if (!in.has(blockSize(*header, 4))) return bad;
    in.skip(blockSize(*header, 4));
    header = readHeader(in);
    if (!header) return bad;
    timeSize = 8;
  }
  const TzifHeader& h = *header;
  if (h.typecnt == 0 || h.typecnt > 256 || h.charcnt == 0 || (h.isutcnt != 0 && h.isutcnt != h.typecnt) ||
      (h.isstdcnt != 0 && h.isstdcnt != h.typecnt) || !in.has(blockSize(h, timeSize))) {
    return bad;
  }
  std::vector<sys_seconds> rawTimes(h.timecnt);
  for (auto& t : rawTimes) t = sys_seconds(seconds(timeSize == 8 ? in.i64() : in.i32()));
  std::vector<std::uint8_t> rawTypes(h.timecnt);
  for (auto& t : rawTypes) {
    t = in.u8();
    if (t >= h.typecnt) return bad;
  }
  std::vector<seconds> typeOffsets(h.typecnt);
  for (auto& o : typeOffsets) {
    const std::int32_t utoff = in.i32();
    if (utoff < -89999 || utoff > 93599) return bad;
    o = seconds(utoff);
    in.skip(2);
  }
  in.skip(h.charcnt + std::uint64_t{h.leapcnt} * (timeSize + 4) + h.isstdcnt + h.isutcnt);
  for (std::size_t i = 1; i < rawTimes.size(); ++i) {
    if (rawTimes[i] <= rawTimes[i - 1]) return bad;
  }

  // Only changes of offset make periods.
  const seconds initial = typeOffsets[0];
  std::vector<sys_seconds> times;
  std::vector<seconds> offsets;
  seconds current = initial;
  for (std::size_t i = 0; i < rawTimes.size(); ++i) {
    const seconds next = typeOffsets[rawTypes[i]];
    if (next == current) continue;
    times.push_back(rawTimes[i]);
    offsets.push_back(next);
    current = next;
  }

  std::optional<ZoneRule> rule;
  if (timeSize == 8 && !readFooter(bytes.substr(in.pos()), rule, name)) return bad;
  return ZonePtr(std::make_shared<TzifZone>(std::move(times), std::move(offsets), initial, rule, std::move(name)));
}

}  // namespace orbilet
