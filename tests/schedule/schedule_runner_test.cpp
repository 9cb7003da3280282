#include "schedule/schedule_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/schedule/zone_testing.h"

namespace orbilet {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// How long a test waits for another thread before it reports a failure
// instead of hanging. Never reached when the runner behaves.
constexpr auto patience = 10s;

Instant at(year_month_day date, nanoseconds timeOfDay) { return sys_days(date) + timeOfDay; }

// An instant as "2024-03-05 10:15:00.250000000" in universal time.
std::string show(Instant t) {
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> time(t - day);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld.%09lld", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), (long long)time.hours().count(), (long long)time.minutes().count(),
                (long long)time.seconds().count(), (long long)time.subseconds().count());
  return text;
}

// The duration of one wait of the loop, printed in nanoseconds on failure.
struct Wait {
  template <class Rep, class Period>
  Wait(duration<Rep, Period> d) : length(d) {}
  nanoseconds length;
  friend bool operator==(const Wait&, const Wait&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Wait& w) { return out << w.length.count() << "ns"; }
};

// A wall clock and timer driven by hand. The loop's waits are queued for the
// test, which ends each one by firing it with the wall-clock reading that the
// loop will see at delivery.
class FakeTime final : public WallClock, public OneShotTimer {
 public:
  explicit FakeTime(Instant start) : now_(start) {}

  Instant now() const override {
    std::lock_guard lock(mu_);
    ++reads_;
    return now_;
  }

  TimerWake wait(nanoseconds duration) override {
    std::unique_lock lock(mu_);
    armed_.push_back(duration);
    ++waits_;
    changed_.notify_all();
    const int mine = waits_;
    changed_.wait(lock, [&] { return fired_ >= mine || stopped_; });
    if (fired_ < mine) return TimerWake{true, {}};
    return TimerWake{false, late_};
  }

  void stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    changed_.notify_all();
  }

  // The duration of the loop's next wait, once the loop waits; 0 after a
  // failure when it never does.
  Wait awaitArm() {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, patience, [&] { return !armed_.empty(); })) {
      ADD_FAILURE() << "the loop never waited";
      return 0ns;
    }
    const nanoseconds d = armed_.front();
    armed_.pop_front();
    return d;
  }

  // Ends the loop's current wait as the timer's expiry, with the wall clock
  // reading `wall` at delivery and the delivery `late` after falling due.
  void fire(Instant wall, nanoseconds late = 0ns) {
    std::lock_guard lock(mu_);
    now_ = wall;
    late_ = late;
    ++fired_;
    changed_.notify_all();
  }

  // Sets the wall clock while the loop works.
  void set(Instant wall) {
    std::lock_guard lock(mu_);
    now_ = wall;
  }

  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  int waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  Instant now_;
  bool stopped_ = false;
  mutable int reads_ = 0;
  std::deque<nanoseconds> armed_;
  int waits_ = 0;
  int fired_ = 0;
  nanoseconds late_{0};
};

// Records the actions that ran, by name.
class Actions {
 public:
  std::function<void()> named(std::string name) {
    return [this, name] {
      std::lock_guard lock(mu_);
      ran_.push_back(name);
      changed_.notify_all();
    };
  }

  // Waits until `count` actions have run; gives their names in order of
  // running.
  std::vector<std::string> await(std::size_t count) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, patience, [&] { return ran_.size() >= count; }))
      ADD_FAILURE() << "only " << ran_.size() << " of " << count << " actions ran";
    return ran_;
  }

  std::vector<std::string> ranSoFar() {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> ran_;
};

// 2024-03-05 is a Tuesday.
constexpr year_month_day day0 = 2024y / March / 5d;
constexpr year_month_day day1 = 2024y / March / 6d;

struct Rig {
  explicit Rig(Instant start) : time(std::make_shared<FakeTime>(start)), runner(time, time, utcZone()) {}
  void add(std::string_view schedule, std::function<void()> action) {
    Status error = runner.add(schedule, std::move(action));
    ASSERT_TRUE(error.ok()) << schedule << ": " << error.error().text();
  }
  std::shared_ptr<FakeTime> time;
  ScheduleRunner runner;
};

// A refused add gives the parser's error and leaves no entry behind: at
// midnight only the accepted entries, all due then, run.
TEST(ScheduleRunnerAdd, ARefusalGivesTheParsersErrorAndAddsNothing) {
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {"* * * * *", true},  {"60 * * * *", false}, {"0 0 * * *", true},
      {"x * * * *", false}, {"* * * *", false},    {"*/5 * * * *", true},
  };
  Actions actions;
  Rig rig(at(day0, 23h + 59min + 30s));
  std::vector<std::string> accepted;
  for (const Case& c : cases) {
    Status error = rig.runner.add(c.text, actions.named(c.text));
    if (c.accepted) {
      EXPECT_TRUE(error.ok()) << c.text;
      accepted.push_back(c.text);
    } else {
      Expected<MatchSchedule> parsed = parseSchedule(c.text);
      ASSERT_FALSE(parsed) << c.text;
      ASSERT_FALSE(error.ok()) << c.text;
      EXPECT_EQ(error.error().text(), parsed.error().text()) << c.text;
    }
  }
  EXPECT_TRUE(rig.runner.start().ok());
  ASSERT_EQ(rig.time->awaitArm(), 30s);
  rig.time->fire(at(day1, 0h));
  EXPECT_EQ(rig.time->awaitArm(), 60s);
  rig.runner.stop();
  std::vector<std::string> ran = actions.await(accepted.size());
  std::sort(ran.begin(), ran.end());
  std::sort(accepted.begin(), accepted.end());
  EXPECT_EQ(ran, accepted);
}

TEST(ScheduleRunnerAdd, AStartedRunnerRefusesAnAdd) {
  Rig rig(at(day0, 10h));
  rig.add("* * * * *", [] {});
  EXPECT_TRUE(rig.runner.start().ok());
  for (bool stopped : {false, true}) {
    if (stopped) rig.runner.stop();
    Status refused = rig.runner.add("* * * * *", [] {});
    ASSERT_FALSE(refused.ok()) << (stopped ? "stopped" : "running");
    EXPECT_EQ(refused.error().text(), "cannot add to a schedule runner that has been started");
  }
}

TEST(ScheduleRunnerLoop, NothingHappensBeforeStart) {
  Actions actions;
  Rig rig(at(day0, 10h + 15min));
  rig.add("* * * * *", actions.named("a"));
  rig.runner.stop();
  EXPECT_EQ(rig.time->reads(), 0);
  EXPECT_EQ(rig.time->waits(), 0);
  EXPECT_TRUE(actions.ranSoFar().empty());
}

// The first wait runs from the start instant to the first activation
// strictly after it, capped at one minute.
TEST(ScheduleRunnerLoop, FirstActivationIsStrictlyAfterStart) {
  struct Case {
    nanoseconds start;
    std::string schedule;
    nanoseconds wait;
  } cases[] = {
      {10h + 15min, "* * * * *", 60s},
      {10h + 15min + 250ms, "* * * * *", 59750ms},
      {10h + 14min + 59s + 999ms, "* * * * *", 1ms},
      {10h + 15min, "15 10 * * *", 60s},  // tomorrow, in steps of a minute
      {10h + 15min, "16 10 * * *", 60s},
      {10h + 15min + 30s, "16 10 * * *", 30s},
  };
  for (const Case& c : cases) {
    Rig rig(at(day0, c.start));
    rig.add(c.schedule, [] {});
    EXPECT_TRUE(rig.runner.start().ok());
    EXPECT_EQ(rig.time->awaitArm(), c.wait) << c.schedule << " from " << show(at(day0, c.start));
    EXPECT_EQ(rig.time->reads(), 1);
  }
}

// The day before Chatham's clocks go back from 03:45 to 02:45 (at +13:45 to
// +12:45), a daily 03:45 is armed at once and runs at 03:45 +12:45: the
// search of a local time that the change both skips and repeats ends.
TEST(ScheduleRunnerLoop, ArmsAndRunsAcrossAChangeAtAQuarterToFour) {
  const ZonePtr chatham = testing_support::tzDataZone("Pacific/Chatham");
  ASSERT_TRUE(chatham);
  const Instant noon = at(2027y / April / 2d, 22h + 15min);  // 12:00 of the 3rd, local
  auto time = std::make_shared<FakeTime>(noon);
  ScheduleRunner runner(time, time, chatham);
  Actions actions;
  ASSERT_TRUE(runner.add("45 3 * * *", actions.named("daily")).ok());
  EXPECT_TRUE(runner.start().ok());
  EXPECT_EQ(time->awaitArm(), Wait(60s));
  const Instant due = at(2027y / April / 3d, 15h);  // 03:45 of the 4th at +12:45
  time->fire(due - 1s);
  EXPECT_EQ(time->awaitArm(), Wait(1s));
  EXPECT_TRUE(actions.ranSoFar().empty());
  time->fire(due);
  EXPECT_EQ(actions.await(1), std::vector<std::string>{"daily"});
  EXPECT_EQ(time->awaitArm(), Wait(60s));
  runner.stop();
}

// The reference after an expiry is the wall clock at delivery less the
// delivery delay. An entry whose next equals it runs; one still after it
// (the clock went back) does not, and the timer is armed for what remains.
TEST(ScheduleRunnerLoop, ExpiryReferenceDecidesWhatIsDue) {
  struct Case {
    nanoseconds wall;
    nanoseconds late;
    std::vector<std::string> ran;
    nanoseconds nextWait;
  } cases[] = {
      {10h + 16min, 0ns, {"a"}, 60s},  // exactly due
      // Delivered late, fell due on time: the next wait runs from a reading
      // taken as the timer is armed.
      {10h + 16min + 500ms, 500ms, {"a"}, 59500ms},
      // Fell due before the activation, which the clock now shows reached.
      {10h + 16min + 300ms, 500ms, {}, 0ns},
      {10h + 15min + 40s, 0ns, {}, 20s},  // clock set back 20 s while waiting
      {10h + 15min + 30s - 1ns, 0ns, {}, 30s + 1ns},
      {10h + 21min + 30s, 0ns, {"a"}, 30s},  // five activations late: runs once
  };
  for (const Case& c : cases) {
    Actions actions;
    Rig rig(at(day0, 10h + 15min));
    rig.add("* * * * *", actions.named("a"));
    EXPECT_TRUE(rig.runner.start().ok());
    ASSERT_EQ(rig.time->awaitArm(), 60s);
    rig.time->fire(at(day0, c.wall), c.late);
    EXPECT_EQ(rig.time->awaitArm(), c.nextWait) << show(at(day0, c.wall));
    rig.runner.stop();
    EXPECT_EQ(actions.await(c.ran.size()), c.ran) << show(at(day0, c.wall));
  }
}

TEST(ScheduleRunnerLoop, AnEntryDueAtTheStartInstantWaitsForItsNextActivation) {
  Actions actions;
  Rig rig(at(day0, 10h + 15min));
  rig.add("15 10 * * *", actions.named("at-start"));
  rig.add("16 10 * * *", actions.named("later"));
  EXPECT_TRUE(rig.runner.start().ok());
  ASSERT_EQ(rig.time->awaitArm(), 60s);
  rig.time->fire(at(day0, 10h + 16min));
  EXPECT_EQ(rig.time->awaitArm(), 60s);
  rig.runner.stop();
  EXPECT_EQ(actions.await(1), std::vector<std::string>{"later"});
}

TEST(ScheduleRunnerLoop, EntriesDueTogetherAllStartEachOnItsOwnThread) {
  constexpr int count = 5;
  std::mutex mu;
  std::condition_variable allIn;
  int started = 0;
  int sawAll = 0;
  std::set<std::thread::id> threads;
  // Each action waits until every one has started: run one after another
  // on a single thread, they would never get there.
  auto action = [&] {
    std::unique_lock lock(mu);
    ++started;
    threads.insert(std::this_thread::get_id());
    allIn.notify_all();
    if (allIn.wait_for(lock, patience, [&] { return started == count; })) ++sawAll;
    allIn.notify_all();
  };
  Rig rig(at(day0, 10h + 15min + 30s));
  for (int i = 0; i < count; ++i) rig.add(i % 2 ? "16 10 * * *" : "*/2 * * * *", action);
  rig.add("17 10 * * *", [] { ADD_FAILURE() << "not due"; });
  EXPECT_TRUE(rig.runner.start().ok());
  ASSERT_EQ(rig.time->awaitArm(), 30s);
  rig.time->fire(at(day0, 10h + 16min));
  EXPECT_EQ(rig.time->awaitArm(), 60s);
  rig.runner.stop();
  std::unique_lock lock(mu);
  allIn.wait_for(lock, patience, [&] { return sawAll == count; });
  EXPECT_EQ(sawAll, count);
  EXPECT_EQ(threads.size(), std::size_t{count});
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(ScheduleRunnerLoop, EntriesWithNoActivationSortLastAndNeverRun) {
  Actions actions;
  Rig rig(at(day0, 10h + 15min));
  rig.add("0 0 30 2 *", actions.named("never"));
  rig.add("16 10 * * *", actions.named("daily"));
  rig.add("0 0 1 , *", actions.named("never"));
  EXPECT_TRUE(rig.runner.start().ok());
  ASSERT_EQ(rig.time->awaitArm(), 60s);
  rig.time->fire(at(day0, 10h + 16min));
  EXPECT_EQ(rig.time->awaitArm(), 60s);
  rig.runner.stop();
  EXPECT_EQ(actions.await(1), std::vector<std::string>{"daily"});
}

// With nothing to run, the loop waits on the 100 000-hour timer, one minute
// at a time, and starts nothing however far the clock moves.
TEST(ScheduleRunnerLoop, WithNothingToRunTheLoopWaitsOnTheLongTimer) {
  for (bool withEntry : {false, true}) {
    Actions actions;
    Rig rig(at(day0, 10h));
    if (withEntry) rig.add("0 0 1 , *", actions.named("never"));
    EXPECT_TRUE(rig.runner.start().ok());
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(rig.time->awaitArm(), 60s);
      rig.time->fire(at(day0 + years(i + 1), 10h));
    }
    EXPECT_EQ(rig.time->awaitArm(), 60s);
    rig.runner.stop();
    EXPECT_TRUE(actions.ranSoFar().empty());
  }
}

// A wait longer than a minute is made in steps of a minute; after each, a
// wall clock that shows the activation reached (the machine slept, or the
// clock moved forward) counts as the expiry. A daily 09:00 task armed at
// 18:00 on a machine that then sleeps.
TEST(ScheduleRunnerLoop, LongWaitsLookAtTheWallClockEveryMinute) {
  struct Step {
    nanoseconds wall;  // on day1, at the end of the previous wait
    nanoseconds wait;
    int ran;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"awake", {{0ns, 60s, 0}, {8h + 58min, 60s, 0}, {8h + 59min, 60s, 0}, {9h, 60s, 1}}},
      {"slept past it", {{0ns, 60s, 0}, {9h + 30min + 15s, 60s, 1}, {9h + 31min + 15s, 60s, 1}}},
      {"slept almost to it", {{0ns, 60s, 0}, {8h + 59min + 30s, 30s, 0}, {9h + 1s, 60s, 1}}},
      {"slept to the second", {{0ns, 60s, 0}, {9h, 60s, 1}}},
      {"clock set back", {{0ns, 60s, 0}, {8h, 60s, 0}, {9h - 5s, 5s, 0}}},
  };
  for (const Case& c : cases) {
    Actions actions;
    Rig rig(at(day0, 18h));
    rig.add("0 9 * * *", actions.named("nine"));
    EXPECT_TRUE(rig.runner.start().ok());
    for (const Step& s : c.steps) {
      if (s.wall != 0ns) rig.time->fire(at(day1, s.wall));
      EXPECT_EQ(rig.time->awaitArm(), s.wait) << c.name << " at " << show(at(day1, s.wall));
      EXPECT_EQ(actions.await(s.ran).size(), std::size_t(s.ran)) << c.name << " at " << show(at(day1, s.wall));
    }
    rig.runner.stop();
  }
}

// What a runner told of steps of the clock and of runs passed over, in order.
class StepReports {
 public:
  ClockStepListener steps() {
    return [this](nanoseconds step) {
      std::lock_guard lock(mu_);
      told_.push_back("step " + std::to_string(duration_cast<seconds>(step).count()) + "s");
    };
  }
  std::function<void(const PassedOver&)> passed(std::string name) {
    return [this, name](const PassedOver& p) {
      std::string text = name + " late for " + show(p.due).substr(8, 8);
      if (p.missed > 0) {
        text += ", missed " + std::to_string(p.missed) + " from " + show(p.firstMissed).substr(8, 8) + " to " +
                show(p.lastMissed).substr(8, 8);
      }
      std::lock_guard lock(mu_);
      told_.push_back(text);
    };
  }
  std::vector<std::string> told() {
    std::lock_guard lock(mu_);
    return told_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> told_;
};

// Steps of the wall clock while the runner waits. An every-minute task and
// daily ones at 20:40 and 22:00 (day0 is the 5th); the first two ran at
// 20:40, and the timer was armed for a minute. The wake shows the clock at
// `wall` (from day0's midnight), `late` after the timer fell due.
// Each run is given its activation: the one it is due for, and after a step
// forward the latest that the step passed over, as the late run stands for
// it; machines that share a schedule name the same instant.
TEST(ScheduleRunnerSteps, ActionsAreGivenTheActivationTheyRunFor) {
  Rig rig(at(day0, 10h + 15min + 30s));
  std::mutex mu;
  std::condition_variable ran;
  std::vector<Instant> given;
  ASSERT_TRUE(rig.runner
                  .add("*/5 * * * *",
                       [&](Instant due) {
                         std::lock_guard lock(mu);
                         given.push_back(due);
                         ran.notify_all();
                       })
                  .ok());
  auto awaitGiven = [&](std::size_t count) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(ran.wait_for(lock, patience, [&] { return given.size() >= count; })) << given.size();
  };
  EXPECT_TRUE(rig.runner.start().ok());
  ASSERT_EQ(rig.time->awaitArm(), 60s);
  // Up to 10:20 in waits of a minute at most; a wake a little late keeps its activation.
  rig.time->fire(at(day0, 10h + 16min + 30s));
  ASSERT_EQ(rig.time->awaitArm(), 60s);
  rig.time->fire(at(day0, 10h + 17min + 30s));
  ASSERT_EQ(rig.time->awaitArm(), 60s);
  rig.time->fire(at(day0, 10h + 18min + 30s));
  ASSERT_EQ(rig.time->awaitArm(), 60s);
  rig.time->fire(at(day0, 10h + 19min + 30s));
  ASSERT_EQ(rig.time->awaitArm(), 30s);
  rig.time->fire(at(day0, 10h + 20min + 2s), 2s);
  awaitGiven(1);
  ASSERT_EQ(rig.time->awaitArm(), 60s);
  // Two hours ahead: one late run, for 12:20.
  rig.time->fire(at(day0, 12h + 21min + 2s));
  awaitGiven(2);
  std::lock_guard lock(mu);
  EXPECT_EQ(given, (std::vector<Instant>{at(day0, 10h + 20min), at(day0, 12h + 20min)}));
}

TEST(ScheduleRunnerSteps, EachStepIsToldAndWhatItPassedOverCounted) {
  struct Case {
    const char* name;
    nanoseconds wall;
    nanoseconds late;
    std::vector<std::string> ran;  // sorted
    std::vector<std::string> told;
    nanoseconds nextWait;
  } cases[] = {
      // Back: every entry gets its next activation on the new clock at once;
      // the minute a step lands on is due at once.
      {"back 2 min", 20h + 39min, 0ns, {}, {"step -120s"}, 0s},
      {"back 1 h", 19h + 41min + 30s, 0ns, {}, {"step -3570s"}, 30s},
      {"back 1 day", 20h + 41min - 24h, 0ns, {}, {"step -86400s"}, 0s},
      // Forward: each entry runs once for the latest activation it passed.
      {"forward 5 min",
       20h + 46min,
       0ns,
       {"every"},
       {"step 300s", "every late for 05 20:46, missed 5 from 05 20:41 to 05 20:45"},
       60s},
      {"forward 3 h from 20:40:20",
       23h + 40min + 20s,
       0ns,
       {"every", "ten"},
       {"step 10760s", "every late for 05 23:40, missed 179 from 05 20:41 to 05 23:39", "ten late for 05 22:00"},
       40s},
      {"forward 2 days",
       48h + 20h + 41min,
       0ns,
       {"daily", "every", "ten"},
       {"step 172800s", "every late for 07 20:41, missed 2880 from 05 20:41 to 07 20:40",
        "ten late for 06 22:00, missed 1 from 05 22:00 to 05 22:00",
        "daily late for 07 20:40, missed 1 from 06 20:40 to 06 20:40"},
       60s},
      // A time service's small corrections are no steps.
      {"+2 s at the minute", 20h + 41min + 2s, 0ns, {"every"}, {}, 58s},
      {"-2 s at the minute", 20h + 40min + 58s, 0ns, {}, {}, 2s},
      // On Windows the timer's lateness counts a sleep: the fixed-time task
      // runs at this wake, not a minute later.
      {"late wake after a sleep",
       22h,
       1h + 19min,
       {"every", "ten"},
       {"step 4740s", "every late for 05 22:00, missed 79 from 05 20:41 to 05 21:59", "ten late for 05 22:00"},
       60s},
  };
  for (const Case& c : cases) {
    Actions actions;
    StepReports reports;
    Rig rig(at(day0, 20h + 39min + 30s));
    rig.runner.onClockStep(reports.steps());
    for (auto [schedule, name] : {std::pair{"* * * * *", "every"}, {"40 20 * * *", "daily"}, {"0 22 * * *", "ten"}}) {
      ASSERT_TRUE(rig.runner.add(schedule, actions.named(name), {}, reports.passed(name)).ok());
    }
    EXPECT_TRUE(rig.runner.start().ok());
    ASSERT_EQ(rig.time->awaitArm(), Wait(30s));
    rig.time->fire(at(day0, 20h + 40min));
    ASSERT_EQ(actions.await(2).size(), 2u);
    ASSERT_EQ(rig.time->awaitArm(), Wait(60s));
    rig.time->fire(at(day0, c.wall), c.late);
    EXPECT_EQ(rig.time->awaitArm(), Wait(c.nextWait)) << c.name;
    rig.runner.stop();
    std::vector<std::string> ran = actions.await(2 + c.ran.size());
    ran.erase(ran.begin(), ran.begin() + 2);
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, c.ran) << c.name;
    EXPECT_EQ(reports.told(), c.told) << c.name;
  }
}

// A machine that started with a dead clock battery in 2004 and is then set
// right twenty years on: each entry runs once, late, and is told exactly
// what it passed over (minutes counted here from the whole span).
TEST(ScheduleRunnerSteps, AStepOfTwentyYearsIsCountedExactly) {
  const Instant start = at(2004y / January / 1d, 0h);
  const Instant corrected = at(2024y / March / 5d, 20h + 40min + 30s);
  Actions actions;
  auto time = std::make_shared<FakeTime>(start - 30s);
  ScheduleRunner runner(time, time, utcZone());
  std::vector<PassedOver> passed(3);
  std::mutex mu;
  const char* schedules[] = {"* * * * *", "0 22 * * *", "0 0 29 2 *"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(runner
                    .add(schedules[i], actions.named(schedules[i]), {},
                         [&, i](const PassedOver& p) {
                           std::lock_guard lock(mu);
                           passed[i] = p;
                         })
                    .ok());
  }
  EXPECT_TRUE(runner.start().ok());
  ASSERT_EQ(time->awaitArm(), Wait(30s));
  time->fire(start);
  ASSERT_EQ(actions.await(1).size(), 1u);  // the every-minute task at midnight
  ASSERT_EQ(time->awaitArm(), Wait(60s));
  time->fire(corrected);
  EXPECT_EQ(actions.await(4).size(), 4u);
  EXPECT_EQ(time->awaitArm(), Wait(30s));
  runner.stop();
  std::lock_guard lock(mu);
  const std::int64_t minutesBetween = duration_cast<minutes>(at(2024y / March / 5d, 20h + 40min) - start).count();
  EXPECT_EQ(show(passed[0].due), "2024-03-05 20:40:00.000000000");
  EXPECT_EQ(passed[0].missed, minutesBetween - 1);
  EXPECT_EQ(show(passed[0].firstMissed), "2004-01-01 00:01:00.000000000");
  EXPECT_EQ(show(passed[0].lastMissed), "2024-03-05 20:39:00.000000000");
  const std::int64_t days = (sys_days(2024y / March / 4d) - sys_days(2004y / January / 1d)).count();
  EXPECT_EQ(show(passed[1].due), "2024-03-04 22:00:00.000000000");
  EXPECT_EQ(passed[1].missed, days);
  EXPECT_EQ(show(passed[1].firstMissed), "2004-01-01 22:00:00.000000000");
  EXPECT_EQ(show(passed[1].lastMissed), "2024-03-03 22:00:00.000000000");
  // 2004, 2008, 2012, 2016 and 2020 passed over; 2024 is the late run.
  EXPECT_EQ(show(passed[2].due), "2024-02-29 00:00:00.000000000");
  EXPECT_EQ(passed[2].missed, 5);
  EXPECT_EQ(show(passed[2].firstMissed), "2004-02-29 00:00:00.000000000");
  EXPECT_EQ(show(passed[2].lastMissed), "2020-02-29 00:00:00.000000000");
}

// Starts the loop on a thread of its own and runs every action at once on
// the loop's thread, so that what an action does happens while the runner
// starts the due entries.
ThreadStarter actionsOnTheLoop() {
  auto calls = std::make_shared<int>(0);
  return [calls](std::function<void()> work) -> Expected<std::thread> {
    if ((*calls)++ == 0) return std::thread(std::move(work));
    work();
    return std::thread([] {});
  };
}

// The clock steps while the due entries are being started (here by the
// every-minute task's first run itself): the step is told at the next wake,
// as one during a wait is, and the task goes on by the new clock.
TEST(ScheduleRunnerSteps, AStepWhileEntriesStartIsToldAtTheNextWake) {
  struct Case {
    const char* name;
    nanoseconds step;
    std::vector<std::string> told;
  } cases[] = {
      {"back 1 h", -1h, {"step -3600s"}},
      {"forward 3 h", 3h, {"step 10800s", "every late for 05 23:41, missed 180 from 05 20:41 to 05 23:40"}},
  };
  for (const Case& c : cases) {
    StepReports reports;
    auto time = std::make_shared<FakeTime>(at(day0, 20h + 39min + 30s));
    ScheduleRunner runner(time, time, utcZone(), actionsOnTheLoop());
    runner.onClockStep(reports.steps());
    int runs = 0;
    ASSERT_TRUE(runner
                    .add(
                        "* * * * *",
                        [&] {
                          if (runs++ == 0) time->set(at(day0, 20h + 40min) + c.step);
                        },
                        {}, reports.passed("every"))
                    .ok());
    EXPECT_TRUE(runner.start().ok());
    ASSERT_EQ(time->awaitArm(), Wait(30s));
    time->fire(at(day0, 20h + 40min));
    // Measured from where the clock should be: a minute less the start.
    const Wait untilNext = time->awaitArm();
    EXPECT_GT(untilNext.length, 59s) << c.name;
    EXPECT_LE(untilNext.length, 60s) << c.name;
    time->fire(at(day0, 20h + 41min) + c.step);
    // Back, the minute the step lands on is due at once.
    EXPECT_EQ(time->awaitArm(), Wait(c.step > 0s ? 60s : 0s)) << c.name;
    runner.stop();
    EXPECT_EQ(reports.told(), c.told) << c.name;
    EXPECT_EQ(runs, c.step > 0s ? 2 : 1) << c.name;
  }
}

// '* * * * *' and '40 20 * * *' both run at 20:40, and the clock steps back to
// 19:42. The every-minute task goes on at 19:42, the minute the step lands
// on; the daily one does not run at 20:40 again, though the clock shows it
// once more, unless the step is a correction of three hours or more, after
// which nothing is remembered.
TEST(ScheduleRunnerSteps, AStepBackStopsNothingAndRunsNothingTwice) {
  for (const bool correction : {false, true}) {
    const nanoseconds back = correction ? 3h : 59min;
    Actions actions;
    Rig rig(at(day0, 20h + 39min + 30s));
    rig.add("* * * * *", actions.named("every"));
    rig.add("40 20 * * *", actions.named("daily"));
    EXPECT_TRUE(rig.runner.start().ok());
    ASSERT_EQ(rig.time->awaitArm(), Wait(30s));
    rig.time->fire(at(day0, 20h + 40min));
    ASSERT_EQ(actions.await(2).size(), 2u);
    ASSERT_EQ(rig.time->awaitArm(), Wait(60s));
    rig.time->fire(at(day0, 20h + 41min) - back);
    EXPECT_EQ(rig.time->awaitArm(), Wait(0s));
    rig.time->fire(at(day0, 20h + 41min) - back);
    EXPECT_EQ(actions.await(3).back(), "every");
    // Minute by minute up to 20:40 and past it.
    for (nanoseconds t = 20h + 42min - back; t <= 20h + 41min; t += 1min) {
      EXPECT_EQ(rig.time->awaitArm(), Wait(60s)) << correction;
      rig.time->fire(at(day0, t));
    }
    EXPECT_EQ(rig.time->awaitArm(), Wait(60s));
    rig.runner.stop();
    // The daily task at 20:40 once (twice after a correction); the other at
    // 20:40, then each minute from 19:42 (or 17:41) to 20:41. Each action
    // runs on a thread of its own: wait for all of them to have run.
    const long long daily = correction ? 2 : 1, every = 2 + back / 1min;
    const std::vector<std::string> ran = actions.await(static_cast<std::size_t>(daily + every));
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "daily"), daily) << correction;
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "every"), every) << correction;
  }
}

// A step back of exactly an hour shows at a wake that stands for 20:41 on the
// old clock and 19:41 on the new, read a little after it: 19:41 is due and
// runs at once, the daily task that ran at 20:40 does not run again, and each
// entry tells the next activation the runner acts on, the daily one's still
// tomorrow's although the clock shows 20:40 to come.
TEST(ScheduleRunnerSteps, AStepBackOfWholeMinutesRunsTheMinuteItLandsOn) {
  Actions actions;
  StepReports reports;
  Rig rig(at(day0, 20h + 39min + 30s));
  rig.runner.onClockStep(reports.steps());
  std::vector<Instant> dailyNext;
  ASSERT_TRUE(rig.runner.add("* * * * *", actions.named("every")).ok());
  ASSERT_TRUE(rig.runner
                  .add(
                      "40 20 * * *", [&](Instant) { actions.named("daily")(); }, {}, {},
                      [&](std::optional<Instant> next) { dailyNext.push_back(next.value_or(Instant{})); })
                  .ok());
  EXPECT_TRUE(rig.runner.start().ok());
  ASSERT_EQ(rig.time->awaitArm(), Wait(30s));
  rig.time->fire(at(day0, 20h + 40min));
  ASSERT_EQ(actions.await(2).size(), 2u);
  ASSERT_EQ(rig.time->awaitArm(), Wait(60s));
  rig.time->fire(at(day0, 19h + 41min) + 300us);
  EXPECT_EQ(rig.time->awaitArm(), Wait(0s));
  rig.time->fire(at(day0, 19h + 41min) + 400us);
  EXPECT_EQ(actions.await(3).back(), "every");
  EXPECT_EQ(rig.time->awaitArm(), Wait(60s - 400us));
  rig.runner.stop();
  EXPECT_EQ(actions.ranSoFar().size(), 3u);
  EXPECT_EQ(reports.told(), std::vector<std::string>{"step -3599s"});
  EXPECT_EQ(dailyNext, (std::vector<Instant>{at(day0, 20h + 40min), at(day1, 20h + 40min)}));
}

// Rigs of runners that follow one another across reloads, each on a clock
// and timer of its own.
struct Reloads {
  std::shared_ptr<FakeTime> time;
  std::unique_ptr<ScheduleRunner> runner;
  // Replaces the runner by one with `lines` (schedule, name), whose clock
  // reads `wall` as it starts: it resumes where the old one stopped, each
  // line handed what the old runner's entry `kept[i]` had done (-1: a new
  // line).
  void reload(Instant wall, const std::vector<std::pair<std::string, std::string>>& lines, const std::vector<int>& kept,
              Actions& actions, StepReports* reports = nullptr) {
    std::optional<RunnerProgress> previous;
    if (runner) {
      previous = runner->stop();
      ASSERT_TRUE(previous);
    }
    time = std::make_shared<FakeTime>(wall);
    runner = std::make_unique<ScheduleRunner>(time, time, utcZone());
    if (reports) runner->onClockStep(reports->steps());
    for (const auto& [schedule, name] : lines) ASSERT_TRUE(runner->add(schedule, actions.named(name)).ok());
    if (!previous) {
      ASSERT_TRUE(runner->start().ok());
      return;
    }
    RunnerProgress handed{previous->stoppedAt, previous->stoppedSteady, {}};
    for (int k : kept) handed.doneUpTo.push_back(k < 0 ? std::nullopt : previous->doneUpTo.at(std::size_t(k)));
    ASSERT_TRUE(runner->resume(std::move(handed)).ok());
  }
};

// A save at 11:59:57, read until 12:00:01: 12:00 runs at once for the lines
// kept (in another order) and for the line the save added, each once; a
// second reload at 12:00:03 runs nothing again.
TEST(ScheduleRunnerResume, WhatFellDueWhileTheFileWasReadRunsOnce) {
  Actions actions;
  Reloads r;
  r.reload(at(day0, 11h + 59min + 57s), {{"* * * * *", "every"}, {"0 12 * * *", "noon"}}, {}, actions);
  ASSERT_EQ(r.time->awaitArm(), Wait(3s));
  r.reload(at(day0, 12h + 1s), {{"0 12 * * *", "noon"}, {"* * * * *", "every"}, {"* * * * *", "added"}}, {1, 0, -1},
           actions);
  ASSERT_EQ(r.time->awaitArm(), Wait(0s));
  r.time->fire(at(day0, 12h + 1s));
  std::vector<std::string> ran = actions.await(3);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"added", "every", "noon"}));
  ASSERT_EQ(r.time->awaitArm(), Wait(59s));
  r.reload(at(day0, 12h + 3s), {{"0 12 * * *", "noon"}, {"* * * * *", "every"}, {"* * * * *", "added"}}, {0, 1, 2},
           actions);
  EXPECT_EQ(r.time->awaitArm(), Wait(57s));
  r.runner->stop();
  EXPECT_EQ(actions.ranSoFar().size(), 3u);
}

// 02:00 runs; the clock is set back 20 s and the file saved before the old
// runner looked at the clock again. The new runner keeps what ran: the daily
// task does not run at 02:00 again, and the step is told at its first wake.
TEST(ScheduleRunnerResume, AReloadKeepsWhatRanAndSeesAStepTheOldRunnerMissed) {
  Actions actions;
  StepReports reports;
  Reloads r;
  const std::vector<std::pair<std::string, std::string>> lines{{"0 2 * * *", "daily"}, {"* * * * *", "every"}};
  r.reload(at(day0, 1h + 59min + 30s), lines, {}, actions);
  ASSERT_EQ(r.time->awaitArm(), Wait(30s));
  r.time->fire(at(day0, 2h));
  ASSERT_EQ(actions.await(2).size(), 2u);
  ASSERT_EQ(r.time->awaitArm(), Wait(60s));
  r.reload(at(day0, 1h + 59min + 40s), lines, {0, 1}, actions, &reports);
  // Measured on the old clock, from where it should stand now.
  const Wait first = r.time->awaitArm();
  EXPECT_GT(first.length, 50s);
  EXPECT_LE(first.length, 60s);
  r.time->fire(at(day0, 2h + 40s));
  EXPECT_EQ(r.time->awaitArm(), Wait(20s));
  r.time->fire(at(day0, 2h + 1min));
  EXPECT_EQ(actions.await(3).back(), "every");
  EXPECT_EQ(r.time->awaitArm(), Wait(60s));
  r.runner->stop();
  EXPECT_EQ(actions.ranSoFar().size(), 3u);
  EXPECT_EQ(reports.told(), std::vector<std::string>{"step -20s"});
}

// A machine zone set by hand: each look of the probe is counted, and a zone
// put in place is given at the next look.
class HandSetZone {
 public:
  explicit HandSetZone(ZonePtr first) : pending_(std::move(first)) {}
  ZoneProbe probe() {
    return [this]() -> std::optional<ZonePtr> {
      std::lock_guard lock(mu_);
      ++looks_;
      return std::exchange(pending_, std::nullopt);
    };
  }
  void set(ZonePtr zone) {
    std::lock_guard lock(mu_);
    pending_ = std::move(zone);
  }
  int looks() {
    std::lock_guard lock(mu_);
    return looks_;
  }

 private:
  std::mutex mu_;
  std::optional<ZonePtr> pending_;
  int looks_ = 0;
};

// The machine goes from Berlin to London (an hour back) while a runner waits
// for 09:00 Berlin. At the wake that sees it, 09:00 Berlin is not run (it
// has not come in London), and 08:00 London, which the machine has just
// reached, runs at once. From then on the entries run at London's times, and
// the change is told once.
TEST(ScheduleRunnerZone, AZoneChangeIsFollowedFromTheWakeThatSeesIt) {
  const ZonePtr berlin = testing_support::tzDataZone("Europe/Berlin");
  const ZonePtr london = testing_support::tzDataZone("Europe/London");
  ASSERT_TRUE(berlin && london);
  HandSetZone machine(berlin);
  auto zones = std::make_shared<FollowedZone>(machine.probe());
  std::vector<std::string> told;
  zones->onChange([&told](const TimeZone& zone) { told.push_back(zone.name()); });
  constexpr year_month_day day = 2025y / January / 10d;
  auto time = std::make_shared<FakeTime>(at(day, 7h + 59min));  // 08:59 Berlin
  ScheduleRunner runner(time, time, zones);
  Actions actions;
  for (auto [schedule, name] : {std::pair{"0 9 * * *", "nine"}, {"0 8 * * *", "eight"}, {"1 8 * * *", "eight-one"}})
    ASSERT_TRUE(runner.add(schedule, actions.named(name)).ok());
  EXPECT_TRUE(runner.start().ok());
  EXPECT_EQ(time->awaitArm(), Wait(60s));
  machine.set(london);
  time->fire(at(day, 8h));
  EXPECT_EQ(time->awaitArm(), Wait(0s));
  EXPECT_TRUE(actions.ranSoFar().empty());
  EXPECT_EQ(told, std::vector<std::string>{"Europe/London (GMT/BST)"});
  time->fire(at(day, 8h));
  EXPECT_EQ(actions.await(1), std::vector<std::string>{"eight"});
  EXPECT_EQ(time->awaitArm(), Wait(60s));
  time->fire(at(day, 8h + 1min));
  EXPECT_EQ(actions.await(2), (std::vector<std::string>{"eight", "eight-one"}));
  EXPECT_EQ(time->awaitArm(), Wait(60s));
  time->fire(at(day, 9h));
  EXPECT_EQ(actions.await(3), (std::vector<std::string>{"eight", "eight-one", "nine"}));
  EXPECT_EQ(time->awaitArm(), Wait(60s));
  runner.stop();
  EXPECT_EQ(actions.ranSoFar().size(), 3u);
  EXPECT_EQ(told.size(), 1u);
  // The zone was looked at when the runner started, and at each of its wakes.
  EXPECT_EQ(machine.looks(), 1 + 1 + 4);
}

// New rules that leave today as it was (an update for next year) seen at the
// very wake a task falls due: the task runs, once.
TEST(ScheduleRunnerZone, NewRulesSeenAtTheMinuteATaskIsDueLoseNothing) {
  HandSetZone machine(testing_support::tzDataZone("Europe/Berlin"));
  auto zones = std::make_shared<FollowedZone>(machine.probe());
  constexpr year_month_day day = 2025y / January / 10d;
  auto time = std::make_shared<FakeTime>(at(day, 7h + 59min + 30s));
  ScheduleRunner runner(time, time, zones);
  Actions actions;
  ASSERT_TRUE(runner.add("0 9 * * *", actions.named("nine")).ok());
  EXPECT_TRUE(runner.start().ok());
  EXPECT_EQ(time->awaitArm(), Wait(30s));
  machine.set(testing_support::tzDataZone("Europe/Berlin"));
  time->fire(at(day, 8h));
  EXPECT_EQ(time->awaitArm(), Wait(0s));
  time->fire(at(day, 8h));
  EXPECT_EQ(actions.await(1), std::vector<std::string>{"nine"});
  EXPECT_EQ(time->awaitArm(), Wait(60s));
  time->fire(at(day, 8h + 1min));
  EXPECT_EQ(time->awaitArm(), Wait(60s));
  runner.stop();
  EXPECT_EQ(actions.ranSoFar().size(), 1u);
}

// A runner made after the change (a reload) starts in the zone as it is now.
TEST(ScheduleRunnerZone, ARunnerStartsInTheZoneAsItIsNow) {
  const ZonePtr berlin = testing_support::tzDataZone("Europe/Berlin");
  const ZonePtr tokyo = testing_support::tzDataZone("Asia/Tokyo");
  ASSERT_TRUE(berlin && tokyo);
  HandSetZone machine(berlin);
  auto zones = std::make_shared<FollowedZone>(machine.probe());
  int told = 0;
  zones->onChange([&told](const TimeZone&) { ++told; });
  machine.set(tokyo);
  auto time = std::make_shared<FakeTime>(at(2025y / January / 10d, 23h + 59min + 30s));  // 08:59:30 in Tokyo
  ScheduleRunner runner(time, time, zones);
  ASSERT_TRUE(runner.add("0 9 * * *", [] {}).ok());
  EXPECT_TRUE(runner.start().ok());
  EXPECT_EQ(time->awaitArm(), Wait(30s));
  runner.stop();
  EXPECT_EQ(told, 1);
}

// Threads from the system while `allowed` holds, else the reason a system
// out of threads gives.
ThreadStarter threadsWhile(const std::shared_ptr<std::atomic<bool>>& allowed) {
  return [allowed](std::function<void()> work) -> Expected<std::thread> {
    if (!*allowed) return Error("Resource temporarily unavailable");
    return std::thread(std::move(work));
  };
}

TEST(ScheduleRunnerThreads, ALoopThatCannotStartRunsNothingAndSaysWhy) {
  auto time = std::make_shared<FakeTime>(at(day0, 10h));
  ScheduleRunner runner(time, time, utcZone(), threadsWhile(std::make_shared<std::atomic<bool>>(false)));
  ASSERT_TRUE(runner.add("* * * * *", [] { ADD_FAILURE() << "ran"; }).ok());
  const Status failed = runner.start();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "Resource temporarily unavailable");
  EXPECT_EQ(time->waits(), 0);
  runner.stop();  // at once: nothing is running
}

// An activation whose thread cannot start is missed and reported to its
// entry; the entry's next activation comes as usual.
TEST(ScheduleRunnerThreads, AnActionThatCannotStartIsReportedAndTheEntryGoesOn) {
  auto allowed = std::make_shared<std::atomic<bool>>(true);
  auto time = std::make_shared<FakeTime>(at(day0, 10h));
  ScheduleRunner runner(time, time, utcZone(), threadsWhile(allowed));
  Actions actions;
  std::mutex mu;
  std::vector<std::string> missed;
  const Status added = runner.add("* * * * *", actions.named("reported"), [&](const Error& e) {
    std::lock_guard lock(mu);
    missed.push_back(e.text());
  });
  EXPECT_TRUE(added.ok());
  EXPECT_TRUE(runner.add("* * * * *", actions.named("quiet")).ok());
  ASSERT_TRUE(runner.start().ok());
  EXPECT_EQ(time->awaitArm(), Wait(60s));
  *allowed = false;
  time->fire(at(day0, 10h + 1min));
  EXPECT_EQ(time->awaitArm(), Wait(60s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(missed, std::vector<std::string>{"the run could not be started: Resource temporarily unavailable"});
  }
  EXPECT_TRUE(actions.ranSoFar().empty());
  *allowed = true;
  time->fire(at(day0, 10h + 2min));
  std::vector<std::string> ran = actions.await(2);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"quiet", "reported"}));
  runner.stop();
}

TEST(ScheduleRunnerStop, AnActionRunningAtStopFinishesAndNothingMoreStarts) {
  std::mutex mu;
  std::condition_variable changed;
  bool release = false;
  int started = 0;
  std::string finished;
  auto time = std::make_shared<FakeTime>(at(day0, 10h + 15min));
  auto runner = std::make_unique<ScheduleRunner>(time, time, utcZone());
  std::string text = "the action's own copy";
  const Status added = runner->add("* * * * *", [&, text] {
    std::unique_lock lock(mu);
    ++started;
    changed.notify_all();
    changed.wait_for(lock, patience, [&] { return release; });
    finished = text;
    changed.notify_all();
  });
  EXPECT_TRUE(added.ok());
  EXPECT_TRUE(runner->start().ok());
  ASSERT_EQ(time->awaitArm(), 60s);
  time->fire(at(day0, 10h + 16min));
  ASSERT_EQ(time->awaitArm(), 60s);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, patience, [&] { return started == 1; }));
  }
  // Stop returns while the action is still held, and the runner can go.
  runner->stop();
  runner.reset();
  time->fire(at(day0, 10h + 17min));
  std::unique_lock lock(mu);
  EXPECT_TRUE(finished.empty());
  release = true;
  changed.notify_all();
  ASSERT_TRUE(changed.wait_for(lock, patience, [&] { return !finished.empty(); }));
  EXPECT_EQ(finished, "the action's own copy");
  EXPECT_EQ(started, 1);
  EXPECT_EQ(time->waits(), 2);
}

TEST(ScheduleRunnerStop, StopTwiceAndStopBeforeStartDoNothing) {
  Rig rig(at(day0, 10h));
  rig.add("* * * * *", [] {});
  rig.runner.stop();
  EXPECT_TRUE(rig.runner.start().ok());
  ASSERT_EQ(rig.time->awaitArm(), 60s);
  rig.runner.stop();
  rig.runner.stop();
  EXPECT_EQ(rig.time->waits(), 1);
  EXPECT_EQ(rig.time->reads(), 1);
}

TEST(ScheduleRunnerStop, StartOnARunningOrStoppedRunnerDoesNothing) {
  Actions actions;
  Rig rig(at(day0, 10h + 15min));
  rig.add("* * * * *", actions.named("a"));
  EXPECT_TRUE(rig.runner.start().ok());
  EXPECT_TRUE(rig.runner.start().ok());
  ASSERT_EQ(rig.time->awaitArm(), 60s);
  rig.time->fire(at(day0, 10h + 16min));
  ASSERT_EQ(rig.time->awaitArm(), 60s);
  EXPECT_TRUE(rig.runner.start().ok());
  rig.runner.stop();
  EXPECT_TRUE(rig.runner.start().ok());  // a stopped runner stays stopped
  rig.runner.stop();
  EXPECT_EQ(actions.await(1), std::vector<std::string>{"a"});
  EXPECT_EQ(rig.time->waits(), 2);
  // At start, at the wake, and as the timer is armed again.
  EXPECT_EQ(rig.time->reads(), 3);
}

// Threads of this process, where the system lists them; -1 elsewhere.
int threadCount() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/task", ec);
  if (ec) return -1;
  int n = 0;
  for (; it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

TEST(ScheduleRunnerRealClock, StartThenStopAtOnceLeavesNoThreadAndDoesNotBlock) {
  const int before = threadCount();
  const auto begun = steady_clock::now();
  {
    ScheduleRunner runner;
    ASSERT_TRUE(runner.add("0 0 1 , *", [] { ADD_FAILURE() << "never due"; }).ok());
    EXPECT_TRUE(runner.start().ok());
    runner.stop();
  }
  {
    ScheduleRunner runner;
    EXPECT_TRUE(runner.start().ok());
  }
  EXPECT_LT(steady_clock::now() - begun, 5s);
  if (before < 0) return;
  // A joined thread can linger in the list for a moment while it exits.
  int after = threadCount();
  for (auto until = steady_clock::now() + patience; after > before && steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
    after = threadCount();
  }
  EXPECT_LE(after, before);
}

}  // namespace
}  // namespace orbilet
