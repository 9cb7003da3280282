/*
 * Checks how durations, overlap rules and catch-up rules are read from text and written back,
 * first on their own and then as the values of a directive and of command-line options. A refusal
 * from parseDuration, parseOverlap or parseCatchUp reappears behind the key or option name in the
 * last two tests, so a change of wording shows up in several tables. settingsText turns a whole
 * TaskSettings into one string, which lets those tables hold settings and refusals in the same
 * column.
 */
#include "daemon/task_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace orbilet {
namespace {

using std::chrono::seconds;

TEST(TaskSettings, Durations) {
  // The refusal for text that does not have the form of a duration at all, as opposed to one whose
  // units are out of order or repeated.
  const std::string such = "a duration such as 90s, 45m, 2h, 3d or 1h30m, not ";
  const std::string order = "a duration with its units in the order d, h, m, s, each once, not ";
  // A number needs a lower-case unit directly behind it, with no sign, fraction or space. Single
  // parts may be zero or exceed their unit, since only the total counts: 3649d23h59m60s is
  // 315273600 + 82800 + 3540 + 60 = 315360000 seconds, exactly the 3650d allowed, and one second
  // more is refused. The 23-digit number does not fit in 64 bits and must be refused as too long
  // rather than wrap around.
  struct Case {
    std::string text;
    long long seconds;  // when taken
    // Empty for a text that is taken; the loop chooses its branch by this.
    std::string error;  // when refused
  } cases[] = {
      {"90s", 90, ""},
      {"45m", 2700, ""},
      {"2h", 7200, ""},
      {"3d", 259200, ""},
      {"1h30m", 5400, ""},
      {"1d12h", 129600, ""},
      {"1d2h3m4s", 93784, ""},
      {"0h20s", 20, ""},
      {"007m", 420, ""},
      {"3650d", 315360000, ""},
      {"3649d23h59m60s", 315360000, ""},
      {"", 0, such + "''"},
      {"90", 0, such + "'90'"},
      {"s", 0, such + "'s'"},
      {"1h30", 0, such + "'1h30'"},
      {"2H", 0, such + "'2H'"},
      {"2w", 0, such + "'2w'"},
      {"1.5h", 0, such + "'1.5h'"},
      {"-5m", 0, such + "'-5m'"},
      {"+5m", 0, such + "'+5m'"},
      {" 5m", 0, such + "' 5m'"},
      {"5 m", 0, such + "'5 m'"},
      {"5m ", 0, such + "'5m '"},
      {"5ms", 0, such + "'5ms'"},
      {"2h\n", 0, such + "'2h\\n'"},
      {"30m1h", 0, order + "'30m1h'"},
      {"1h1h", 0, order + "'1h1h'"},
      {"0s", 0, "a duration longer than zero, not '0s'"},
      {"0d0h0m0s", 0, "a duration longer than zero, not '0d0h0m0s'"},
      {"3651d", 0, "a duration of at most 3650d, not '3651d'"},
      {"3650d1s", 0, "a duration of at most 3650d, not '3650d1s'"},
      {"315360001s", 0, "a duration of at most 3650d, not '315360001s'"},
      {"99999999999999999999999h", 0, "a duration of at most 3650d, not '99999999999999999999999h'"},
      // What comes after a number too long is still read as a duration.
      {"99999999999999999999999x", 0, such + "'99999999999999999999999x'"},
  };
  for (const Case& c : cases) {
    Expected<seconds> got = parseDuration(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(got->count(), c.seconds) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      // Compares the whole text, including the quoted input. The line feed in "2h\n" appears there
      // as a backslash and an n, which keeps the message on one line.
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// Hours are the largest unit, so 3d comes out as 72h0m0s. Leading zero units are left out but
// those after the first are kept: 20 gives "20s" and 3600 gives "1h0m0s". 93784 seconds are 26
// hours (93600), 3 minutes and 4 seconds.
TEST(TaskSettings, DurationTextsInHoursMinutesAndSeconds) {
  struct Case {
    long long seconds;
    std::string text;
  } cases[] = {
      {0, "0s"},           {20, "20s"},        {59, "59s"},      {60, "1m0s"},
      {90, "1m30s"},       {3599, "59m59s"},   {3600, "1h0m0s"}, {7200, "2h0m0s"},
      {259200, "72h0m0s"}, {93784, "26h3m4s"}, {3661, "1h1m1s"}, {315360000, "87600h0m0s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(durationText(seconds(c.seconds)), c.text) << c.seconds;
    // What the log says is read back as the same duration.
    if (c.seconds > 0) {
      Expected<seconds> back = parseDuration(c.text);
      ASSERT_TRUE(back) << c.text;
      EXPECT_EQ(back->count(), c.seconds);
    }
  }
}

TEST(TaskSettings, OverlapRules) {
  // Writing and reading back must agree for the three rules; a rule added to the enum has to be
  // added to this list by hand.
  for (Overlap rule : {Overlap::allow, Overlap::skip, Overlap::replace}) {
    Expected<Overlap> back = parseOverlap(overlapText(rule));
    ASSERT_TRUE(back) << overlapText(rule);
    EXPECT_EQ(*back, rule);
  }
  // Pins a real spelling, because the round trip alone would also pass if both functions shared a
  // wrong one.
  EXPECT_EQ(overlapText(Overlap::skip), "skip");
  // Case and trailing spaces matter, and "none", a word for the limit and for catch-up, is no
  // overlap rule.
  for (const char* bad : {"", "Skip", "forbid", "skip ", "none"}) {
    Expected<Overlap> got = parseOverlap(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), "allow, skip or replace, not '" + std::string(bad) + "'");
  }
}

TEST(TaskSettings, CatchUpRules) {
  for (CatchUp rule : {CatchUp::none, CatchUp::once}) {
    Expected<CatchUp> back = parseCatchUp(catchUpText(rule));
    ASSERT_TRUE(back) << catchUpText(rule);
    EXPECT_EQ(*back, rule);
  }
  EXPECT_EQ(catchUpText(CatchUp::once), "once");
  // "skip" is an overlap rule and must not be taken here.
  for (const char* bad : {"", "Once", "always", "once ", "twice", "skip"}) {
    Expected<CatchUp> got = parseCatchUp(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), "none or once, not '" + std::string(bad) + "'");
  }
}

// Settings as "limit/overlap" (the limit in seconds, or "none"), then
// "/catch-up/within" (in seconds) when either is not the built-in one.
std::string settingsText(const TaskSettings& s) {
  // A limit of an hour with skip gives "3600/skip"; with catch-up once and the built-in window it
  // gives "3600/skip/once/86400".
  std::string text = (s.timeLimit ? std::to_string(s.timeLimit->count()) : std::string("none")) + "/" +
                     std::string(overlapText(s.overlap));
  // Either field is enough to print both, so catch-up-within=6h alone shows as none/21600.
  if (s.catchUp != CatchUp::none || s.catchUpWithin != std::chrono::hours(24)) {
    text += "/" + std::string(catchUpText(s.catchUp)) + "/" + std::to_string(s.catchUpWithin.count());
  }
  return text;
}

// A directive's keys over the daemon's defaults (here a limit of an hour and
// skip), each key on its own.
TEST(TaskSettings, Directives) {
  const TaskSettings defaults{seconds(3600), Overlap::skip};
  // Words are split at white space, so "overlap = skip" fails at the bare word "overlap" and a
  // trailing "# nightly" fails at "#". One bad word refuses the whole directive, even after two
  // good ones. A key counts as given whatever its value: time-limit=none followed by time-limit=1h
  // is refused, although the first leaves no limit to find in the settings.
  struct Case {
    std::string rest;      // what follows "#orbilet:"
    std::string expected;  // the settings as "limit/overlap", or the refusal
  } cases[] = {
      {" time-limit=2h overlap=skip", "7200/skip"},
      {"time-limit=90s", "90/skip"},
      {"overlap=replace", "3600/replace"},
      {"\toverlap=allow   time-limit=1h30m ", "5400/allow"},
      {" time-limit=none", "none/skip"},
      {"", "no settings after '#orbilet:'"},
      {"   ", "no settings after '#orbilet:'"},
      {" timelimit=2h", "unknown key 'timelimit' (the keys are time-limit, overlap, catch-up and catch-up-within)"},
      {" Overlap=skip", "unknown key 'Overlap' (the keys are time-limit, overlap, catch-up and catch-up-within)"},
      {" time-limit=2h overlap=skip retries=3",
       "unknown key 'retries' (the keys are time-limit, overlap, catch-up and catch-up-within)"},
      {" time-limit=2x", "time-limit: a duration such as 90s, 45m, 2h, 3d or 1h30m, not '2x'"},
      {" time-limit=", "time-limit: a duration such as 90s, 45m, 2h, 3d or 1h30m, not ''"},
      {" time-limit=0s", "time-limit: a duration longer than zero, not '0s'"},
      {" overlap=forbid", "overlap: allow, skip or replace, not 'forbid'"},
      {" overlap = skip", "expected key=value, not 'overlap'"},
      {" skip", "expected key=value, not 'skip'"},
      {" =skip", "expected key=value, not '=skip'"},
      {" overlap=skip # nightly", "expected key=value, not '#'"},
      {" time-limit=1h time-limit=2h", "time-limit given twice"},
      {" overlap=skip overlap=skip", "overlap given twice"},
      {" time-limit=none time-limit=1h", "time-limit given twice"},
      {" catch-up=once", "3600/skip/once/86400"},
      {" catch-up-within=6h", "3600/skip/none/21600"},
      {"catch-up-within=90m overlap=allow catch-up=once", "3600/allow/once/5400"},
      {" catch-up=none", "3600/skip"},
      {" catchup=once", "unknown key 'catchup' (the keys are time-limit, overlap, catch-up and catch-up-within)"},
      {" catch-up=always", "catch-up: none or once, not 'always'"},
      {" catch-up=", "catch-up: none or once, not ''"},
      {" catch-up-within=none", "catch-up-within: a duration such as 90s, 45m, 2h, 3d or 1h30m, not 'none'"},
      {" catch-up-within=0s", "catch-up-within: a duration longer than zero, not '0s'"},
      {" catch-up-within=3651d", "catch-up-within: a duration of at most 3650d, not '3651d'"},
      {" catch-up=once catch-up=none", "catch-up given twice"},
      {" catch-up-within=1h catch-up-within=1h", "catch-up-within given twice"},
  };
  for (const Case& c : cases) {
    Expected<TaskSettings> got = parseDirective(c.rest, defaults);
    // One comparison covers both outcomes: a directive that is wrongly taken shows its settings
    // where the refusal was expected, and the other way round.
    EXPECT_EQ(got ? settingsText(*got) : got.error().text(), c.expected) << c.rest;
  }
}

// The options that give every task its defaults, as the daemon, the service
// and the plan read them: each sets its own setting and leaves the other.
TEST(TaskSettings, TaskOptions) {
  struct Case {
    const char* option;
    const char* value;
    const char* expected;  // the settings as settingsText gives them, or the refusal
  };
  // "none" lifts the limit in a directive but is refused as the value of --time-limit. A value
  // arrives as one string, so the space in "2d 12h" makes it a bad duration and does not separate
  // two words.
  const Case cases[] = {
      {"--time-limit", "1h30m", "5400/skip"},
      {"--overlap", "replace", "60/replace"},
      {"--time-limit", "none", "--time-limit: a duration such as 90s, 45m, 2h, 3d or 1h30m, not 'none'"},
      {"--overlap", "Skip", "--overlap: allow, skip or replace, not 'Skip'"},
      {"--catch-up", "once", "60/skip/once/86400"},
      {"--catch-up", "none", "60/skip"},
      {"--catch-up-within", "1h30m", "60/skip/none/5400"},
      {"--catch-up", "1", "--catch-up: none or once, not '1'"},
      {"--catch-up-within", "2d 12h", "--catch-up-within: a duration such as 90s, 45m, 2h, 3d or 1h30m, not '2d 12h'"},
      {"--catch-up-within", "0m", "--catch-up-within: a duration longer than zero, not '0m'"},
      {"--metrics", "x", "unknown option '--metrics'"},
  };
  for (const Case& c : cases) {
    // --metrics is the one option here that does not belong to the task settings; setTaskOption
    // must refuse it too.
    EXPECT_EQ(isTaskOption(c.option), std::string(c.option) != "--metrics") << c.option;
    // Built anew for each case so that one option cannot leak into the next. A limit of 60 and
    // skip both differ from the built-in values, so resetting the setting that was not named would
    // be noticed.
    TaskSettings settings{seconds(60), Overlap::skip};
    const Status set = setTaskOption(settings, c.option, c.value);
    EXPECT_EQ(set.ok() ? settingsText(settings) : set.error().text(), c.expected) << c.option << " " << c.value;
  }
}

}  // namespace
}  // namespace orbilet
