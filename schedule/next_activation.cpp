#include "schedule/next_activation.h"

#include <algorithm>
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

// The month of a date: its year and number, and the days it spans.
struct MonthOf {
  sys_days begin = sys_days::max(), end = sys_days::min();
  int year = 0;
  int month = 0;
};

// The month of `date`. The one last read on this thread is kept.
const MonthOf& monthOf(sys_days date) {
  constinit thread_local MonthOf last;
  if (!(last.begin <= date && date < last.end)) {
    const std::chrono::year_month_day ymd{date};
    last.year = static_cast<int>(ymd.year());
    last.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    last.begin = sys_days{ymd.year() / ymd.month() / 1};
    last.end = sys_days{ymd.year() / ymd.month() / std::chrono::last} + days(1);
  }
  return last;
}

// A local date and time counted in seconds as though it were universal time:
// "2025-03-09 02:30" is the same count in every zone, whether it exists there
// or not.
using LocalSeconds = sys_seconds;

constexpr std::uint64_t bitsBelow(int n) { return (std::uint64_t{1} << n) - 1; }
constexpr bool has(std::uint64_t set, int value) { return (set >> value) & 1; }

constexpr std::uint64_t minuteValues = bitsBelow(60);
constexpr std::uint64_t hourValues = bitsBelow(24);
constexpr std::uint64_t monthDayValues = bitsBelow(32) & ~std::uint64_t{1};
constexpr std::uint64_t monthValues = bitsBelow(13) & ~std::uint64_t{1};
constexpr std::uint64_t weekdayValues = bitsBelow(7);

// The smallest value of `set` at or above `from`, else 64.
int firstFrom(std::uint64_t set, int from) {
  const std::uint64_t above = from >= 64 ? 0 : set & ~bitsBelow(from);
  return std::countr_zero(above);
}

// The most days each month can have, 29 February included.
constexpr int longestMonth[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The schedule read as a rule on local dates and times, with no zone: which
// local minutes match.
class LocalRule {
 public:
  explicit LocalRule(const MatchSchedule& s)
      : minutes_(s.minuteSet & minuteValues),
        hours_(s.hourSet & hourValues),
        monthDays_(s.monthDaySet & monthDayValues),
        months_(s.monthSet & monthValues),
        weekdays_(s.weekdaySet & weekdayValues),
        both_(((s.monthDaySet | s.weekdaySet) & starFlag) != 0) {
    firstTime_ = std::countr_zero(hours_) * 60 + std::countr_zero(minutes_);
    const bool everyMonthDay = monthDays_ == monthDayValues;
    const bool everyWeekday = weekdays_ == weekdayValues;
    const bool everyDay = both_ ? everyMonthDay && everyWeekday : everyMonthDay || everyWeekday;
    const bool weekdaysAlone = both_ ? everyMonthDay : monthDays_ == 0;
    weekdaysMatter_ = both_ ? !everyWeekday : weekdays_ != 0;
    if (months_ == monthValues) dates_ = everyDay ? Dates::every : weekdaysAlone ? Dates::weekdays : Dates::general;
    possible_ = minutes_ != 0 && hours_ != 0 && anyDate();
  }

  // Whether some local date and time matches at all.
  bool possible() const { return possible_; }

  // The first local minute at or after `from` that matches and lies before
  // `limit`, the start of a year; else `none`. The work is one turn of the
  // loop for each month the search passes over: a month the month set
  // allows yields its first allowed day (whose first hour and minute always
  // match) unless it has none.
  static constexpr LocalSeconds none = LocalSeconds::max();

  LocalSeconds first(LocalSeconds from, LocalSeconds limit) const {
    sys_days date = std::chrono::floor<days>(from);
    int minuteOfDay = (static_cast<int>((from - date).count()) + 59) / 60;
    if (minuteOfDay == 24 * 60) {
      date += days(1);
      minuteOfDay = 0;
    }
    if (dates_ != Dates::general) {
      int ahead = 0;  // days from `date` to the next allowed one
      if (dates_ == Dates::weekdays) ahead = std::countr_zero(rotated(std::chrono::weekday{date}.c_encoding()));
      if (ahead == 0) {
        const int at = firstTimeFrom(minuteOfDay);
        if (at >= 0) return within(date, at, limit);
        ahead = dates_ == Dates::weekdays
                    ? 1 + std::countr_zero(rotated((std::chrono::weekday{date}.c_encoding() + 1) % 7))
                    : 1;
      }
      return within(date + days(ahead), firstTime_, limit);
    }
    // Month by month: the first allowed day, at or after the day of `date`
    // in its month and at or after minuteOfDay on that very day.
    const MonthOf& start = monthOf(date);
    int year = start.year;
    int month = start.month;
    int day = static_cast<int>((date - start.begin).count()) + 1;
    sys_days monthStart = start.begin;
    int fromMinute = minuteOfDay;  // on the day `day` alone
    for (;;) {
      if (has(months_, month)) {
        const std::uint64_t allowed = allowedDays(year, month, monthStart);
        int next = firstFrom(allowed, day);
        int at = firstTime_;
        if (next == day) {
          at = firstTimeFrom(fromMinute);
          if (at < 0) {
            next = firstFrom(allowed, day + 1);
            at = firstTime_;
          }
        }
        if (next != 64) {
          if (monthStart == sys_days::min()) monthStart = startOf(year, month);
          return within(monthStart + days(next - 1), at, limit);
        }
      }
      month = firstFrom(months_, month + 1);
      if (month > 12) {
        // `limit` is the start of a year.
        if (LocalSeconds(sys_days{std::chrono::year{++year} / 1 / 1}) >= limit) return none;
        month = std::countr_zero(months_);
      }
      day = 1;
      fromMinute = 0;
      monthStart = weekdaysMatter_ ? startOf(year, month) : sys_days::min();
    }
  }

 private:
  static sys_days startOf(int year, int month) {
    return sys_days{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} / 1};
  }

  // The first matching minute of a day at or after `minuteOfDay`, else -1.
  int firstTimeFrom(int minuteOfDay) const {
    const int hour = minuteOfDay / 60;
    if (has(hours_, hour)) {
      const int minute = firstFrom(minutes_, minuteOfDay % 60);
      if (minute < 60) return hour * 60 + minute;
    }
    const int nextHour = firstFrom(hours_, hour + 1);
    return nextHour < 24 ? nextHour * 60 + std::countr_zero(minutes_) : -1;
  }

  static LocalSeconds within(sys_days date, int minuteOfDay, LocalSeconds limit) {
    const LocalSeconds t = date + minutes(minuteOfDay);
    return t < limit ? t : none;
  }

  // The weekday set seen from weekday `from`: bit k for weekday (from + k) mod 7.
  std::uint64_t rotated(unsigned from) const { return (weekdays_ >> from | weekdays_ << (7 - from)) & weekdayValues; }

  // The days of a month the day rule allows, as bits 1..31. `firstDay` is
  // read only when the weekdays matter.
  std::uint64_t allowedDays(int year, int month, sys_days firstDay) const {
    int length = longestMonth[month];
    if (month == 2 && !std::chrono::year{year}.is_leap()) length = 28;
    const std::uint64_t inMonth = bitsBelow(length + 1) & ~std::uint64_t{1};
    if (!weekdaysMatter_) return monthDays_ & inMonth;
    // Bit j of `week`: days 1 + j, 8 + j, ... fall on an allowed weekday.
    const std::uint64_t week = rotated(std::chrono::weekday{firstDay}.c_encoding());
    const std::uint64_t weekdays = week * (1 | 1 << 7 | 1 << 14 | 1 << 21 | std::uint64_t{1} << 28) << 1;
    return (both_ ? monthDays_ & weekdays : monthDays_ | weekdays) & inMonth;
  }

  // Whether some date of some allowed month passes the day rule: a day of
  // the month that the month has (29 February counts), or any weekday.
  bool anyDate() const {
    constexpr std::uint64_t monthsWith30 = monthValues & ~(std::uint64_t{1} << 2);
    constexpr std::uint64_t monthsWith31 = 1 << 1 | 1 << 3 | 1 << 5 | 1 << 7 | 1 << 8 | 1 << 10 | 1 << 12;
    const bool anyMonthDay = (months_ != 0 && (monthDays_ & bitsBelow(30)) != 0) ||
                             ((months_ & monthsWith30) != 0 && has(monthDays_, 30)) ||
                             ((months_ & monthsWith31) != 0 && has(monthDays_, 31));
    return months_ != 0 && (both_ ? anyMonthDay && weekdays_ != 0 : anyMonthDay || weekdays_ != 0);
  }

  std::uint64_t minutes_, hours_, monthDays_, months_, weekdays_;
  bool both_;
  int firstTime_ = 0;  // the first matching minute of a day
  // Which dates the month set and the day rule allow: all, those of some
  // weekdays, or others.
  enum class Dates { every, weekdays, general } dates_ = Dates::general;
  // Whether the day rule looks at weekdays at all.
  bool weekdaysMatter_ = true;
  bool possible_ = false;
};

// Offsets lie within two days of universal time (the tz data keeps them
// within 26 hours): every instant at least this long after a local time
// reads after it, and every instant at least this long before it reads
// before it.
constexpr seconds offsetBound = days(2);

// The periods of the zone last read on this thread. A runner asks about the
// same zone for every entry, near the same instants, and a search walks the
// periods in order; reading a period from the zone costs a search of its
// changes (natively) or a computation of the year's rules (Windows).
class PeriodMemo {
 public:
  // The period the zone gives for `at`. One that does not hold `at` is
  // handed on but not kept.
  ZonePeriod periodAt(const TimeZone& zone, sys_seconds at) {
    if (zone.serial() == serial_ && holds(last_, at)) return slots_[last_];
    return read(zone, at);
  }

 private:
  static constexpr std::size_t size = 16;
  bool holds(std::size_t i, sys_seconds at) const { return slots_[i].begin <= at && at < slots_[i].end; }

  [[gnu::noinline]] ZonePeriod read(const TimeZone& zone, sys_seconds at) {
    if (zone.serial() != serial_) {
      // Another zone: nothing kept holds anything.
      serial_ = zone.serial();
      count_ = 0;
      last_ = 0;
      slots_[0] = ZonePeriod{seconds(0), sys_seconds::max(), sys_seconds::min()};
    }
    // A search walks the periods in order, so the period after the last one
    // read is the likeliest to hold `at`.
    if (count_ != 0) {
      const std::size_t after = (last_ + 1) % size;
      if (after < count_ && holds(after, at)) return slots_[last_ = after];
      for (std::size_t i = 0; i < count_; ++i) {
        if (holds(i, at)) return slots_[last_ = i];
      }
    }
    const ZonePeriod period = zone.periodAt(at);
    if (!(period.begin <= at && at < period.end)) return period;
    last_ = count_ < size ? count_++ : (last_ + 1) % size;
    slots_[last_] = period;
    return period;
  }

  std::uint64_t serial_ = 0;
  ZonePeriod slots_[size];
  std::size_t count_ = 0;
  std::size_t last_ = 0;
};

constinit thread_local PeriodMemo periods;

// How many calendar years after the year of its start a search looks. It
// must reach the next match of every schedule the parser accepts, from any
// instant. The day rule takes both day fields only when one of them is
// starred, and a starred field holds all its values, so a schedule's dates
// are either those of its day-of-month set, or those of its weekday set, or
// the union of the two; a weekday comes in every month. The rarest dates are
// therefore a day of the month in the months of the set, and of those only
// 29 February is missing from some year: it comes every four years, but
// eight years apart around a century that is not a leap year (2096, then
// 2104). A match on 29 February of the eighth year after the year of the
// start lies before the start of the ninth. Every other schedule matches
// within a year and a day, so the horizon costs nothing to a search that
// finds a match, and only schedules that never match in some stretch of
// local time (a time the clocks always skip) search up to it.
constexpr int horizonYears = 8;

// The first local second of the year after the horizon of a search from
// `t`. The year last read on this thread is kept.
LocalSeconds horizonAfter(LocalSeconds t) {
  struct Year {
    LocalSeconds begin = LocalSeconds::max(), end = LocalSeconds::min();
    LocalSeconds horizon;
  };
  constinit thread_local Year last;
  if (!(last.begin <= t && t < last.end)) {
    const std::chrono::year year = std::chrono::year_month_day{std::chrono::floor<days>(t)}.year();
    last.begin = LocalSeconds{sys_days{year / 1 / 1}};
    last.end = LocalSeconds{sys_days{(year + std::chrono::years(1)) / 1 / 1}};
    last.horizon = LocalSeconds{sys_days{(year + std::chrono::years(horizonYears + 1)) / 1 / 1}};
  }
  return last.horizon;
}

LocalSeconds localEnd(const ZonePeriod& period) {
  if (period.end >= sys_seconds::max() - offsetBound) return LocalSeconds::max();
  return period.end + period.offset;
}

// The first activation at or after `firstCandidate`, else sys_seconds::max().
//
// The periods of the zone are taken in the order of time, from the one that
// holds the first candidate. Within one period local time runs with the
// instants, so its first match is the first local match in the stretch of
// local time the period covers; the first period that holds a match holds
// the answer. A local time the clocks skip lies in no period's stretch and
// never comes due; one they repeat lies in two and comes due in each.
//
// The work of one call is bounded: at most one period for each change of
// offset from the reference to the end of the horizon (about 12 in a zone
// with daylight saving time, one in most others; periods that cannot hold a
// match are jumped over, so usually one or two are read), and for each
// period at most one local search, made only when its stretch starts
// outside what the last search covered; a search costs at most one turn for
// each of the 108 months up to the horizon (see LocalRule::first).
sys_seconds firstActivation(const LocalRule& rule, sys_seconds firstCandidate, const TimeZone& zone) {
  constexpr sys_seconds none = sys_seconds::max();
  ZonePeriod period = periods.periodAt(zone, firstCandidate);
  if (!(period.begin <= firstCandidate && firstCandidate < period.end)) period.end = sys_seconds::max();
  LocalSeconds from = firstCandidate + period.offset;

  // No activation after the end of the eighth year after that of the first
  // candidate, read in the zone.
  const LocalSeconds horizon = horizonAfter(from);

  // What the last local search found: no local match in [searchedFrom, found).
  LocalSeconds searchedFrom = LocalSeconds::max();
  LocalSeconds found = LocalRule::none;
  for (;;) {
    const LocalSeconds end = localEnd(period);
    if (from < end && from < horizon) {
      if (!(searchedFrom <= from && from <= found)) {
        found = rule.first(from, horizon);
        searchedFrom = from;
      }
      if (found < end) return found - period.offset;
    }
    sys_seconds begin = period.end;
    if (begin >= sys_seconds::max() - offsetBound) return none;
    // Instants from searchedFrom + offsetBound on read at or after
    // searchedFrom, so those before found - offsetBound, which read before
    // found, cannot match: the walk goes straight past them.
    if (begin - offsetBound >= searchedFrom) begin = std::max(begin, std::min(found, horizon) - offsetBound);
    // Past the horizon for good: every later instant reads later than it.
    if (begin - offsetBound >= horizon) return none;
    period = periods.periodAt(zone, begin);
    // A zone that answers with a period not holding the instant asked about
    // is taken to keep that offset from then on, so that the walk ends.
    if (!(period.begin <= begin && begin < period.end)) period.end = sys_seconds::max();
    from = begin + period.offset;
  }
}

}  // namespace

Instant nextActivationOrMax(const MatchSchedule& schedule, Instant reference, const TimeZone& zone) {
  const LocalRule rule(schedule);
  if (!rule.possible()) return Instant::max();
  const sys_seconds found = firstActivation(rule, std::chrono::floor<seconds>(reference) + seconds(1), zone);
  // Past the last instant that can be held (in 2262) counts as none.
  if (found > std::chrono::floor<seconds>(Instant::max())) return Instant::max();
  return Instant(found);
}

std::vector<sys_seconds> localMatches(const MatchSchedule& schedule, sys_seconds from, sys_seconds to) {
  std::vector<sys_seconds> found;
  const LocalRule rule(schedule);
  if (!rule.possible()) return found;
  for (LocalSeconds at = from; at < to;) {
    // One search goes up to the start of the next year at most.
    const std::chrono::year year = std::chrono::year_month_day(std::chrono::floor<days>(at)).year();
    const LocalSeconds nextYear{sys_days{(year + std::chrono::years(1)) / std::chrono::January / 1}};
    const LocalSeconds next = rule.first(at, nextYear);
    if (next == LocalRule::none) {
      at = nextYear;
      continue;
    }
    if (next >= to) break;
    found.push_back(next);
    at = next + seconds(60);
  }
  return found;
}

}  // namespace orbilet
