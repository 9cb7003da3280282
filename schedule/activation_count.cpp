#include "schedule/activation_count.h"

#include <algorithm>
#include <bit>
#include <chrono>

#include "schedule/next_activation.h"

namespace orbilet {
namespace {

using std::chrono::days;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

constexpr std::int64_t minutesPerDay = 24 * 60;

constexpr std::uint64_t bitsBelow(int n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }
constexpr bool has(std::uint64_t set, int value) { return (set >> value) & 1; }
int highest(std::uint64_t set) { return 63 - std::countl_zero(set); }

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); }
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return -floorDiv(-a, b); }

// The earliest, latest and next-to-latest of some matches taken in order of
// time, and how many: local minutes, or instants.
template <class T>
struct Tally {
  std::int64_t count = 0;
  T first{}, beforeLast{}, last{};

  // Appends `n` later matches, of which `earliest`, `previous` (when n >= 2)
  // and `latest` are known.
  void append(std::int64_t n, T earliest, T previous, T latest) {
    if (n <= 0) return;
    if (count == 0) first = earliest;
    beforeLast = n >= 2 ? previous : last;
    last = latest;
    count += n;
  }
};

// The schedule as a rule on local dates and minutes of the day.
class DayRule {
 public:
  explicit DayRule(const MatchSchedule& s)
      : minutes_(s.minuteSet & bitsBelow(60)),
        hours_(s.hourSet & bitsBelow(24)),
        monthDays_(s.monthDaySet & bitsBelow(32) & ~std::uint64_t{1}),
        months_(s.monthSet & bitsBelow(13) & ~std::uint64_t{1}),
        weekdays_(s.weekdaySet & bitsBelow(7)),
        both_(((s.monthDaySet | s.weekdaySet) & starFlag) != 0),
        perDay_(std::int64_t{std::popcount(hours_)} * std::popcount(minutes_)) {}

  bool anyTime() const { return perDay_ != 0; }

  // The matches in the local minutes [from, to), counted from 1970-01-01
  // 00:00 of local time, appended to `tally`. One turn for each month.
  void tallyMinutes(std::int64_t from, std::int64_t to, Tally<std::int64_t>& tally) const {
    if (from >= to) return;
    const std::int64_t firstDay = floorDiv(from, minutesPerDay);
    const std::int64_t lastDay = floorDiv(to - 1, minutesPerDay);
    const int fromMinute = static_cast<int>(from - firstDay * minutesPerDay);
    const int toMinute = static_cast<int>(to - lastDay * minutesPerDay);
    const std::chrono::year_month_day start{sys_days{days(firstDay)}};
    std::chrono::year_month month = start.year() / start.month();
    for (;;) {
      const std::int64_t monthStart = sys_days{month / 1}.time_since_epoch().count();
      if (monthStart > lastDay) break;
      if (has(months_, static_cast<int>(static_cast<unsigned>(month.month())))) {
        tallyMonth(month, monthStart, firstDay, fromMinute, lastDay, toMinute, tally);
      }
      month += std::chrono::months(1);
    }
  }

 private:
  // The days of the month that the day rule allows, as bits 1..31.
  std::uint64_t allowedDays(std::chrono::year_month month, std::int64_t monthStart) const {
    const int length = static_cast<int>(static_cast<unsigned>((month / std::chrono::last).day()));
    const std::uint64_t inMonth = bitsBelow(length + 1) & ~std::uint64_t{1};
    // Bit d for each day d whose weekday is in the set.
    std::uint64_t onWeekdays = 0;
    const unsigned firstWeekday = std::chrono::weekday{sys_days{days(monthStart)}}.c_encoding();
    for (int d = 1; d <= length; ++d) {
      if (has(weekdays_, static_cast<int>((firstWeekday + static_cast<unsigned>(d) - 1) % 7))) {
        onWeekdays |= std::uint64_t{1} << d;
      }
    }
    return (both_ ? monthDays_ & onWeekdays : monthDays_ | onWeekdays) & inMonth;
  }

  // The matching minutes of a day before `minute` (0..1440).
  std::int64_t countBelow(int minute) const {
    const int hour = minute / 60;
    std::int64_t n = std::int64_t{std::popcount(hours_ & bitsBelow(hour))} * std::popcount(minutes_);
    if (hour < 24 && has(hours_, hour)) n += std::popcount(minutes_ & bitsBelow(minute % 60));
    return n;
  }

  // The earliest matching minute of a day in [from, to), else -1.
  int firstIn(int from, int to) const {
    if (from >= to) return -1;
    const int hour = from / 60;
    std::uint64_t hours = hours_ & ~bitsBelow(hour);
    while (hours != 0) {
      const int h = std::countr_zero(hours);
      const std::uint64_t ms = minutes_ & (h == hour ? ~bitsBelow(from % 60) : ~std::uint64_t{0});
      if (ms != 0) {
        const int found = h * 60 + std::countr_zero(ms);
        return found < to ? found : -1;
      }
      hours &= hours - 1;
    }
    return -1;
  }

  // The latest matching minute of a day in [from, to), else -1.
  int lastIn(int from, int to) const {
    if (from >= to) return -1;
    const int top = to - 1;
    const int hour = top / 60;
    std::uint64_t hours = hours_ & bitsBelow(hour + 1);
    while (hours != 0) {
      const int h = highest(hours);
      const std::uint64_t ms = minutes_ & (h == hour ? bitsBelow(top % 60 + 1) : ~std::uint64_t{0});
      if (ms != 0) {
        const int found = h * 60 + highest(ms);
        return found >= from ? found : -1;
      }
      hours &= ~(std::uint64_t{1} << h);
    }
    return -1;
  }

  // The matches of the allowed days of one month within [firstDay at
  // fromMinute, lastDay at toMinute), appended to `tally`.
  void tallyMonth(std::chrono::year_month month, std::int64_t monthStart, std::int64_t firstDay, int fromMinute,
                  std::int64_t lastDay, int toMinute, Tally<std::int64_t>& tally) const {
    // Days of the month, numbered from 1.
    const std::int64_t lowDay = std::max<std::int64_t>(1, firstDay - monthStart + 1);
    const std::int64_t highDay = std::min<std::int64_t>(31, lastDay - monthStart + 1);
    if (lowDay > highDay) return;
    std::uint64_t allowed = allowedDays(month, monthStart) & bitsBelow(static_cast<int>(highDay) + 1) &
                            ~bitsBelow(static_cast<int>(lowDay));
    if (allowed == 0) return;
    // The minutes of day d taken: all, but on the first and last day of the
    // stretch only those inside it.
    const auto range = [&](int d, int& from, int& to) {
      const std::int64_t day = monthStart + d - 1;
      from = day == firstDay ? fromMinute : 0;
      to = day == lastDay ? toMinute : static_cast<int>(minutesPerDay);
    };
    // Whole days count alike; the first and last day of the stretch count
    // only the minutes inside it.
    std::uint64_t whole = allowed;
    std::int64_t count = 0;
    for (const std::int64_t day : {firstDay, lastDay}) {
      const std::int64_t d = day - monthStart + 1;
      if (d < lowDay || d > highDay || !has(whole, static_cast<int>(d))) continue;
      whole &= ~(std::uint64_t{1} << d);
      int from = 0, to = 0;
      range(static_cast<int>(d), from, to);
      count += countBelow(to) - countBelow(from);
    }
    count += perDay_ * std::popcount(whole);
    if (count == 0) return;
    // The earliest: on the first allowed day that has a match in its range.
    std::int64_t earliest = 0;
    for (std::uint64_t rest = allowed; rest != 0; rest &= rest - 1) {
      const int d = std::countr_zero(rest);
      int from = 0, to = 0;
      range(d, from, to);
      if (const int m = firstIn(from, to); m >= 0) {
        earliest = (monthStart + d - 1) * minutesPerDay + m;
        break;
      }
    }
    // The latest two, from the last allowed days down.
    std::int64_t latest[2] = {0, 0};
    int found = 0;
    for (std::uint64_t rest = allowed; rest != 0 && found < 2; rest &= ~(std::uint64_t{1} << highest(rest))) {
      const int d = highest(rest);
      int from = 0, to = 0;
      range(d, from, to);
      for (int m = lastIn(from, to); m >= 0 && found < 2; m = lastIn(from, m)) {
        latest[found++] = (monthStart + d - 1) * minutesPerDay + m;
      }
    }
    tally.append(count, earliest, latest[1], latest[0]);
  }

  std::uint64_t minutes_, hours_, monthDays_, months_, weekdays_;
  bool both_;
  std::int64_t perDay_;  // matching minutes of an allowed day
};

}  // namespace

ActivationCount countActivations(const MatchSchedule& schedule, Instant after, Instant upTo, const TimeZone& zone) {
  const DayRule rule(schedule);
  // The whole seconds in [from, to): activations fall on whole seconds.
  const sys_seconds from = std::chrono::floor<seconds>(after) + seconds(1);
  const sys_seconds to = std::chrono::floor<seconds>(upTo) + seconds(1);
  Tally<Instant> total;
  if (!rule.anyTime() || from >= to) return {};
  // Most stretches (a wake on time) hold one activation or none: two
  // searches, kept warm by the runner's own, settle them.
  const Instant first = nextActivationOrMax(schedule, after, zone);
  if (first > upTo || first == Instant::max()) return {};
  const Instant second = nextActivationOrMax(schedule, first, zone);
  if (second > upTo) return ActivationCount{1, first, first, first};
  // Period by period: inside one, local time runs with the instants, so its
  // activations are the matching local minutes of the stretch of local time
  // it covers, in order; a period's instants all come before the next's.
  for (sys_seconds begin = from; begin < to;) {
    ZonePeriod period = zone.periodAt(begin);
    // A zone that answers with a period not holding the instant asked about
    // is taken to keep that offset from then on, as nextActivation does.
    if (!(period.begin <= begin && begin < period.end)) period.end = sys_seconds::max();
    const sys_seconds end = std::min(period.end, to);
    const std::int64_t offset = period.offset.count();
    Tally<std::int64_t> local;
    rule.tallyMinutes(ceilDiv(begin.time_since_epoch().count() + offset, 60),
                      ceilDiv(end.time_since_epoch().count() + offset, 60), local);
    const auto instant = [&](std::int64_t minute) { return Instant(sys_seconds(minutes(minute)) - period.offset); };
    total.append(local.count, instant(local.first), instant(local.beforeLast), instant(local.last));
    begin = end;
  }
  return ActivationCount{total.count, total.first, total.beforeLast, total.last};
}

}  // namespace orbilet
