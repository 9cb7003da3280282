#include "schedule/next_activation.h"

#include <bit>
#include <cstdint>

namespace orbilet {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

constexpr std::uint64_t bitsBelow(int n) { return (std::uint64_t{1} << n) - 1; }
constexpr bool has(std::uint64_t set, int value) { return (set >> value) & 1; }

// The smallest value above `from` and below `limit` in `set`, else `limit`.
int nextInSet(std::uint64_t set, int from, int limit) {
  const std::uint64_t above = set & bitsBelow(limit) & ~bitsBelow(from + 1);
  return above != 0 ? std::countr_zero(above) : limit;
}

// The local fields of an instant.
struct Fields {
  int year = 0;
  int month = 0;    // 1..12
  int day = 0;      // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 0;  // 0 = Sunday
  int monthLength = 0;
};

// The periods of a zone met by one search, so that instants in the same
// period are read without asking the zone again. Two are kept: a build reads
// the period of a local time next to the candidate's own.
class ZoneCursor {
 public:
  explicit ZoneCursor(const TimeZone& zone) : zone_(zone) {
    for (auto& slot : slots_) slot = ZonePeriod{seconds(0), sys_seconds::max(), sys_seconds::min()};
  }

  const ZonePeriod& periodAt(sys_seconds t) {
    for (const auto& slot : slots_) {
      if (slot.begin <= t && t < slot.end) return slot;
    }
    ZonePeriod& slot = slots_[victim_];
    victim_ ^= 1;
    slot = zone_.periodAt(t);
    if (!(slot.begin <= t && t < slot.end)) slot = ZonePeriod{slot.offset, t, t + seconds(1)};
    return slot;
  }

 private:
  const TimeZone& zone_;
  ZonePeriod slots_[2];
  int victim_ = 0;
};

class Search {
 public:
  Search(const MatchSchedule& schedule, const TimeZone& zone) : s_(schedule), cursor_(zone) {
    starred_ = ((schedule.monthDaySet | schedule.weekdaySet) & starFlag) != 0;
  }

  // Whether any instant could satisfy the sets; when none can, the search
  // can only end at its horizon.
  bool satisfiable() const {
    const bool anyDay = (s_.monthDaySet & (bitsBelow(32) - 1)) != 0;
    const bool anyWeekday = (s_.weekdaySet & bitsBelow(7)) != 0;
    return (s_.secondSet & bitsBelow(60)) != 0 && (s_.minuteSet & bitsBelow(60)) != 0 &&
           (s_.hourSet & bitsBelow(24)) != 0 && (s_.monthSet & (bitsBelow(13) - 1)) != 0 &&
           (starred_ ? anyDay && anyWeekday : anyDay || anyWeekday);
  }

  Fields read(sys_seconds t) {
    const auto local = t + cursor_.periodAt(t).offset;
    const auto day = std::chrono::floor<days>(local);
    // Most reads of a search fall on the day of the one before.
    if (day != cachedDay_) {
      cachedDay_ = day;
      const std::chrono::year_month_day date{day};
      dayFields_.year = static_cast<int>(date.year());
      dayFields_.month = static_cast<int>(static_cast<unsigned>(date.month()));
      dayFields_.day = static_cast<int>(static_cast<unsigned>(date.day()));
      dayFields_.weekday = static_cast<int>(std::chrono::weekday{day}.c_encoding());
      dayFields_.monthLength = static_cast<int>(static_cast<unsigned>(
          std::chrono::year_month_day_last{date.year(), std::chrono::month_day_last{date.month()}}.day()));
    }
    const int secs = static_cast<int>((local - day).count());
    Fields f = dayFields_;
    f.hour = secs / 3600;
    f.minute = secs / 60 % 60;
    f.second = secs % 60;
    return f;
  }

  // The instant of local fields, carrying over out-of-range values: the local
  // time L is taken at the offset in force at L when that reading lies in the
  // same period, else at the offset in force at that reading. So a missing
  // time moves by the size of the change and a repeated one is taken once,
  // on the side of the change that L lies on.
  sys_seconds build(int year, int month, int day, int hour, int minute, int second) {
    const int monthIndex = year * 12 + (month - 1);
    const int y = monthIndex >= 0 ? monthIndex / 12 : (monthIndex - 11) / 12;
    const unsigned m = static_cast<unsigned>(monthIndex - y * 12 + 1);
    const sys_days first{std::chrono::year{y} / std::chrono::month{m} / 1};
    const sys_seconds local = first + days(day - 1) + hours(hour) + minutes(minute) + seconds(second);
    const ZonePeriod& period = cursor_.periodAt(local);
    if (period.offset == seconds(0)) return local;
    const sys_seconds u = local - period.offset;
    if (period.begin <= u && u < period.end) return u;
    return local - cursor_.periodAt(u).offset;
  }

  bool dayAllowed(const Fields& f) const {
    const bool dayMatches = has(s_.monthDaySet, f.day);
    const bool weekdayMatches = has(s_.weekdaySet, f.weekday);
    return starred_ ? dayMatches && weekdayMatches : dayMatches || weekdayMatches;
  }

  bool matches(const Fields& f) const {
    return has(s_.monthSet, f.month) && dayAllowed(f) && has(s_.hourSet, f.hour) && has(s_.minuteSet, f.minute) &&
           has(s_.secondSet, f.second);
  }

  // The search from the first whole second after a reference, `c`, up to the
  // end of the year `horizon`. Restarts test the fields again from the month
  // down; the lower fields are reset only at the first advance of any field.
  std::optional<sys_seconds> run(sys_seconds c, int horizon) {
    advanced_ = false;
    for (long guard = 0; guard < 50'000'000; ++guard) {
      c_ = c;
      f_ = read(c_);
      if (f_.year > horizon) return std::nullopt;
      if (monthStep() && dayStep() && hourStep() && minuteStep() && secondStep()) return c_;
      c = c_;
    }
    return std::nullopt;
  }

 private:
  void moveTo(sys_seconds t) {
    c_ = t;
    f_ = read(t);
  }

  // Each step gives true when its field matches, false for a restart.
  bool monthStep() {
    while (!has(s_.monthSet, f_.month)) {
      if (!advanced_) {
        advanced_ = true;
        moveTo(build(f_.year, f_.month, 1, 0, 0, 0));
      }
      moveTo(build(f_.year, f_.month + 1, f_.day, f_.hour, f_.minute, f_.second));
      if (f_.month == 1) return false;
    }
    return true;
  }

  // The days of the candidate's month that the day rule allows, as bits 1..31.
  std::uint64_t allowedDays() const {
    const std::uint64_t inMonth = bitsBelow(f_.monthLength + 1) & ~std::uint64_t{1};
    const int firstWeekday = ((f_.weekday - (f_.day - 1)) % 7 + 7) % 7;
    std::uint64_t week = 0;  // bit j: the days 1 + j, 8 + j, ... are allowed weekdays
    for (int j = 0; j < 7; ++j) {
      if (has(s_.weekdaySet, (firstWeekday + j) % 7)) week |= std::uint64_t{1} << j;
    }
    const std::uint64_t weekdays = (week | week << 7 | week << 14 | week << 21 | week << 28) << 1;
    const std::uint64_t monthDays = s_.monthDaySet;
    return (starred_ ? monthDays & weekdays : monthDays | weekdays) & inMonth;
  }

  bool dayStep() {
    while (!dayAllowed(f_)) {
      if (!advanced_) {
        advanced_ = true;
        moveTo(build(f_.year, f_.month, f_.day, 0, 0, 0));
      }
      // At midnight and with no offset change in reach, the days in between
      // are each one plain day apart: go straight to the next allowed day or
      // to the 1st of the next month.
      if (f_.hour == 0) {
        const int target = nextInSet(allowedDays() | std::uint64_t{1} << (f_.monthLength + 1), f_.day, 63);
        const ZonePeriod& period = cursor_.periodAt(c_);
        const seconds jump = days(target - f_.day);
        const seconds offset = period.offset;
        if (std::max(c_, c_ + offset) + jump < period.end) {
          moveTo(c_ + jump);
          if (f_.day == 1) return false;
          continue;
        }
      }
      moveTo(addOneDay());
      // A day step that lands off midnight, where midnight does not exist or
      // comes twice, is brought back to the hour 0 of one of the two days.
      if (f_.hour != 0) moveTo(f_.hour > 12 ? c_ + hours(24 - f_.hour) : c_ - hours(f_.hour));
      if (f_.day == 1) return false;
    }
    return true;
  }

  // The same local time one day later. Where a whole local day is skipped,
  // that can be the candidate itself or earlier: then the day after, and so
  // on, until the instant moves forward.
  sys_seconds addOneDay() {
    for (int n = 1;; ++n) {
      const sys_seconds next = build(f_.year, f_.month, f_.day + n, f_.hour, f_.minute, f_.second);
      if (next > c_ || n == 7) return next > c_ ? next : c_ + days(1);
    }
  }

  // One or more steps of a fixed duration (an hour, a minute, a second), up
  // to the next value of `set` or to the wrap of the field to 0, which
  // restarts. Within one period of the zone each step adds 1 to the field, so
  // the steps up to that value, or up to the period's end, are taken at once.
  bool fixedSteps(std::uint64_t set, int Fields::*field, int limit, seconds unit) {
    const int target = nextInSet(set, f_.*field, limit);
    const ZonePeriod& period = cursor_.periodAt(c_);
    long long count = target - f_.*field;
    if (c_ + count * unit >= period.end) count = ((period.end - c_) + unit - seconds(1)) / unit;
    moveTo(c_ + count * unit);
    return f_.*field != 0;
  }

  bool hourStep() {
    while (!has(s_.hourSet, f_.hour)) {
      if (!advanced_) {
        advanced_ = true;
        moveTo(build(f_.year, f_.month, f_.day, f_.hour, 0, 0));
      }
      if (!fixedSteps(s_.hourSet, &Fields::hour, 24, hours(1))) return false;
    }
    return true;
  }

  bool minuteStep() {
    while (!has(s_.minuteSet, f_.minute)) {
      if (!advanced_) {
        advanced_ = true;
        moveTo(std::chrono::floor<minutes>(c_));
      }
      if (!fixedSteps(s_.minuteSet, &Fields::minute, 60, minutes(1))) return false;
    }
    return true;
  }

  // The candidate is always on a whole second, so there is nothing to truncate.
  bool secondStep() {
    while (!has(s_.secondSet, f_.second)) {
      advanced_ = true;
      if (!fixedSteps(s_.secondSet, &Fields::second, 60, seconds(1))) return false;
    }
    return true;
  }

  const MatchSchedule& s_;
  ZoneCursor cursor_;
  bool starred_ = false;
  bool advanced_ = false;
  sys_seconds c_;
  Fields f_;
  sys_days cachedDay_ = sys_days::max();
  Fields dayFields_;
};

}  // namespace

std::optional<Instant> nextActivation(const MatchSchedule& schedule, Instant reference, const TimeZone& zone) {
  Search search(schedule, zone);
  if (!search.satisfiable()) return std::nullopt;
  sys_seconds from = std::chrono::floor<seconds>(reference);
  const int horizon = search.read(from + seconds(1)).year + 5;
  // A result that does not fit the schedule in local time (a step crossed an
  // offset change without passing through hour 0, minute 0 or day 1) is
  // passed over: the search goes on from it as from a new reference.
  for (;;) {
    const auto found = search.run(from + seconds(1), horizon);
    if (!found) return std::nullopt;
    if (search.matches(search.read(*found))) {
      if (*found > std::chrono::floor<seconds>(Instant::max())) return std::nullopt;
      return Instant(*found);
    }
    from = *found;
  }
}

}  // namespace orbilet
