/*
 * Runs parseSchedule over a table that pairs schedule texts with either the sets they must give or
 * the exact message of the first fault. Small helpers build both kinds of expected value: some
 * make a set of bits and put it into an otherwise starred schedule, others spell out the messages
 * for unreadable numbers. A single loop then parses each text and compares the result with its
 * row, so a change of wording in the parser fails here just as a change of meaning does.
 */
#include "schedule/match_schedule.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <variant>

namespace orbilet {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of MatchSchedule; inside the unnamed namespace below it would not be found, and a failed
// comparison would not use this format.
void PrintTo(const MatchSchedule& m, std::ostream* os) {
  // Five 64-bit values take at most 16 hex digits each, 80 in all, and the labels add 22
  // characters, so the longest text fits with its terminator.
  char buf[160];
  std::snprintf(buf, sizeof buf, "{m %llx h %llx dom %llx mon %llx dow %llx}",
                static_cast<unsigned long long>(m.minuteSet), static_cast<unsigned long long>(m.hourSet),
                static_cast<unsigned long long>(m.monthDaySet), static_cast<unsigned long long>(m.monthSet),
                static_cast<unsigned long long>(m.weekdaySet));
  *os << buf;
}

namespace {

constexpr std::uint64_t star = starFlag;

// Sets the bits from lo to hi, both included. For span(1, 5) the left side gives 63, the mask
// clears bit 0, and 62 remains, which is bits 1 to 5.
constexpr std::uint64_t span(int lo, int hi) {
  // Shifting 2 by hi, not 1 by hi + 1, keeps the shift count below 64 even for hi = 63, where the
  // result wraps to 0 and the subtraction gives all ones.
  return ((std::uint64_t{2} << hi) - 1) & ~((std::uint64_t{1} << lo) - 1);
}

// Order and repeats make no difference, so values can be listed as the schedule text has them,
// such as 22, 23, 0, 1, 2. Each must lie from 0 to 63.
constexpr std::uint64_t bits(std::initializer_list<int> values) {
  std::uint64_t set = 0;
  // The one must be 64 bits wide: minute values such as 40 would overshift a plain int.
  for (int v : values) set |= std::uint64_t{1} << v;
  return set;
}

// The sets of '* * * * *', with one field replaced.
const MatchSchedule every{span(0, 59) | star, span(0, 23) | star, span(1, 31) | star, span(1, 12) | star,
                          span(0, 6) | star};
// The given set replaces the whole field, star flag included, so a caller who wants the flag must
// pass it. minute(0) is the empty field that ',' gives.
MatchSchedule minute(std::uint64_t s) {
  MatchSchedule m = every;
  m.minuteSet = s;
  return m;
}
MatchSchedule hour(std::uint64_t s) {
  MatchSchedule m = every;
  m.hourSet = s;
  return m;
}
MatchSchedule monthDay(std::uint64_t s) {
  MatchSchedule m = every;
  m.monthDaySet = s;
  return m;
}
MatchSchedule month(std::uint64_t s) {
  MatchSchedule m = every;
  m.monthSet = s;
  return m;
}
MatchSchedule weekday(std::uint64_t s) {
  MatchSchedule m = every;
  m.weekdaySet = s;
  return m;
}

// The piece is only the part being read as a number, not the whole field, and may be empty: '1-'
// fails on the nothing after its hyphen.
std::string notNumber(const std::string& piece) {
  return "failed to parse int from " + piece + ": invalid number \"" + piece + "\": invalid syntax";
}
// For digits that are well formed but do not fit a signed 64-bit integer: 9223372036854775808 is
// one too many. At the other end -9223372036854775808 still fits, and is refused as negative
// instead.
std::string outOfRange(const std::string& piece) {
  return "failed to parse int from " + piece + ": invalid number \"" + piece + "\": value out of range";
}

// Rows with two faults pin the order of the checks: '1-99/x' reports the unreadable step before
// the bound, and '5-2/0' the reversed range before the zero step.
TEST(ParseSchedule, GivesTheSetsOrTheFirstFault) {
  struct Case {
    std::string text;
    // The alternative held decides what is expected: a schedule means the text must be accepted, a
    // string means it must be refused with that message.
    std::variant<MatchSchedule, std::string> want;
  } cases[] = {
      // Spans, steps, lists and starred fields.
      {"* * * * *", every},
      {"? ? ? ? ?", every},
      {"*-5 * * * *", every},  // nothing after a first '*' is read
      {"*-x/1 * * * *", every},
      {"*/1 * * * *", every},
      {"?/01 * * * *", every},
      {"*/+1 * * * *", every},
      {"*,5 * * * *", every},
      {"5,? * * * *", every},
      {"*/2 * * * *", minute(0x0555555555555555 & span(0, 59))},
      {"*/20 * * * *", minute(bits({0, 20, 40}))},
      {"*/100 * * * *", minute(bits({0}))},
      {"5/15 * * * *", minute(bits({5, 20, 35, 50}))},
      {"10-40/15 * * * *", minute(bits({10, 25, 40}))},
      {"+5,007 * * * *", minute(bits({5, 7}))},
      {"1,,2 * * * *", minute(bits({1, 2}))},
      {",5,,10, * * * *", minute(bits({5, 10}))},
      {", * * * *", minute(0)},
      {"5/9223372036854775807 * * * *", minute(bits({5}))},
      {"* * 1/9223372036854775807 * *", monthDay(bits({1}))},
      {"* * 1-31 * *", monthDay(span(1, 31))},
      {"* * 1/1 * *", monthDay(span(1, 31))},
      {"* 22-23,0-2 * * *", hour(bits({22, 23, 0, 1, 2}))},
      {"0 0 ? * 1", MatchSchedule{1, 1, span(1, 31) | star, span(1, 12) | star, bits({1})}},
      // Names, lowered character by character.
      {"* * * jan/3 *", month(bits({1, 4, 7, 10}))},
      {"* * * DeC,fEb *", month(bits({2, 12}))},
      {"* * * * sun-sat", weekday(span(0, 6))},
      {"* * * * 0-6", weekday(span(0, 6))},
      {"* * * * MON-FRI", weekday(span(1, 5))},
      {"* * * * FR\xC4\xB0", weekday(bits({5}))},  // U+0130 lowers to 'i'
      {"* * * * ?/7", weekday(bits({0}))},
      {"* * * * \xC5\xBFun", notNumber("\xC5\xBFun")},  // U+017F is its own lower case
      {"* * * * monday", notNumber("monday")},
      {"jan * * * *", notNumber("jan")},
      {"* * * */jan *", notNumber("jan")},
      // Bounds, in their order.
      {"60 24 * * *", "end of range (60) above maximum (59): 60"},
      {"0 0 * * 7", "end of range (7) above maximum (6): 7"},
      {"0 0 * * 0,7", "end of range (7) above maximum (6): 7"},
      {"0 0 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"0 0 0-40 * *", "beginning of range (0) below minimum (1): 0-40"},
      {"* * * 0 *", "beginning of range (0) below minimum (1): 0"},
      {"0 0 * * mon-sun", "beginning of range (1) beyond end of range (0): mon-sun"},
      {"0 0 * * fri-mon", "beginning of range (5) beyond end of range (1): fri-mon"},
      {"* 22-2 * * *", "beginning of range (22) beyond end of range (2): 22-2"},
      {"60/5 * * * *", "beginning of range (60) beyond end of range (59): 60/5"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"*/-0 * * * *", "step of range should be a positive number: */-0"},
      {"5-2/0 * * * *", "beginning of range (5) beyond end of range (2): 5-2/0"},
      {"9223372036854775807 * * * *", "end of range (9223372036854775807) above maximum (59): 9223372036854775807"},
      // The number reader.
      {"*5 * * * *", notNumber("*5")},
      {"0 0 L * *", notNumber("L")},
      {"0 0 15W * *", notNumber("15W")},
      {"0 0 * * 5#3", notNumber("5#3")},
      {"-5 * * * *", notNumber("")},
      {"1- * * * *", notNumber("")},
      {"/5 * * * *", notNumber("")},
      {"5/ * * * *", notNumber("")},
      {"+ * * * *", notNumber("+")},
      {"99999999999999999999 * * * *", outOfRange("99999999999999999999")},
      {"9223372036854775808 * * * *", outOfRange("9223372036854775808")},
      {"*/-2 * * * *", "negative number (-2) not allowed: -2"},
      {"*/-9223372036854775808 * * * *", "negative number (-9223372036854775808) not allowed: -9223372036854775808"},
      {"*/-9223372036854775809 * * * *", outOfRange("-9223372036854775809")},
      // First fault: start before hyphens, range part before slashes.
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"1-2-x * * * *", "too many hyphens: 1-2-x"},
      {"x-2-3 * * * *", notNumber("x")},
      {"1/2/3 * * * *", "too many slashes: 1/2/3"},
      {"x/2/3 * * * *", notNumber("x")},
      {"1-2-3/4/5 * * * *", "too many hyphens: 1-2-3/4/5"},
      {"1-x/0 * * * *", notNumber("x")},
      {"1-99/x * * * *", notNumber("x")},
      {"5,x,99 * * * *", notNumber("x")},
      {"* x 99 * *", notNumber("x")},
      // Field count, descriptors, zone prefix.
      {"* * * *", "expected exactly 5 fields, found 4: [* * * *]"},
      {"*\t* \xE3\x80\x80* * * *", "expected exactly 5 fields, found 6: [* * * * * *]"},
      {"", "expected exactly 5 fields, found 0: []"},
      {"@daily a b c d", "unrecognized descriptor: @daily a b c d"},
      {"@every 5m a b c", "failed to parse duration @every 5m a b c: invalid duration \"5m a b c\""},
      {"TZ=UTC 0 5 * *", "expected exactly 5 fields, found 4: [0 5 * *]"},
      {"CRON_TZ=Local 0 5 * *", "expected exactly 5 fields, found 4: [0 5 * *]"},
      {"TZ= 0 5 * *", "expected exactly 5 fields, found 4: [0 5 * *]"},
      {"TZ=UTC @daily 1 2 3", "unrecognized descriptor: @daily 1 2 3"},
      {"TZ=No/Such_Zone 0 5 * *", "provided bad location No/Such_Zone: unknown time zone No/Such_Zone"},
      // No prefixed text holds a schedule: five fields after the prefix make six.
      {"TZ=UTC 0 5 * * *", "expected exactly 5 fields, found 6: [TZ=UTC 0 5 * * *]"},
      {"CRON_TZ=UTC  0 5 * * *", "expected exactly 5 fields, found 6: [CRON_TZ=UTC 0 5 * * *]"},
      {"tz=UTC 0 5 * *", notNumber("tz=UTC")},
  };
  for (const Case& c : cases) {
    // Names the schedule text in any failure of this round, since all rows share the same
    // assertion lines.
    SCOPED_TRACE(c.text);
    Expected<MatchSchedule> got = parseSchedule(c.text);
    if (const auto* message = std::get_if<std::string>(&c.want)) {
      // The outcome is checked before error() or the value is read, and ADD_FAILURE does not stop
      // the test, so the remaining rows still run.
      if (got.ok()) {
        ADD_FAILURE() << "accepted, wanted: " << *message;
      } else {
        EXPECT_EQ(got.error().text(), *message);
      }
    } else if (!got.ok()) {
      ADD_FAILURE() << "refused: " << got.error().text();
    } else {
      EXPECT_EQ(*got, std::get<MatchSchedule>(c.want));
    }
  }
}

}  // namespace
}  // namespace orbilet
