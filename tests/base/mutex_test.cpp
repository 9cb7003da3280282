#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace orbilet {
namespace {

using std::chrono::milliseconds;

// Whether another thread finds the lock free (and lets go of it again).
bool freeElsewhere(Mutex& mu) {
  return std::async(std::launch::async,
                    [&] {
                      if (!mu.try_lock()) return false;
                      mu.unlock();
                      return true;
                    })
      .get();
}

TEST(MutexLock, HoldsForItsScopeAndLetsGoAndTakesAgainInside) {
  Mutex mu;
  EXPECT_TRUE(freeElsewhere(mu));
  {
    MutexLock hold(mu);
    EXPECT_FALSE(freeElsewhere(mu));
    hold.unlock();
    EXPECT_TRUE(freeElsewhere(mu));
    hold.lock();
    EXPECT_FALSE(freeElsewhere(mu));
  }
  EXPECT_TRUE(freeElsewhere(mu));
  {
    // Let go inside and not taken again: the end of the scope leaves the
    // lock free, and it can be taken at once.
    MutexLock hold(mu);
    hold.unlock();
  }
  EXPECT_TRUE(freeElsewhere(mu));
  if (mu.try_lock()) {
    mu.unlock();
  } else {
    ADD_FAILURE() << "the lock is held after its holder's scope";
  }
}

struct Flag {
  Mutex mu;
  CondVar changed;
  bool set GUARDED_BY(mu) = false;

  void raise() {
    {
      MutexLock hold(mu);
      set = true;
    }
    changed.notifyAll();
  }
};

// Each wait returns with the lock held: the waiter's own unlock must
// succeed, and another thread must find it taken before that.
TEST(CondVar, EveryWaitWakesForANotificationWithTheLockHeld) {
  using Wait = bool (*)(Flag&);
  const struct {
    const char* name;
    Wait wait;
  } cases[] = {
      {"wait",
       [](Flag& f) REQUIRES(f.mu) {
         f.changed.wait(f.mu, [&]() REQUIRES(f.mu) { return f.set; });
         return f.set;
       }},
      {"waitFor",
       [](Flag& f) REQUIRES(f.mu) {
         return f.changed.waitFor(f.mu, std::chrono::seconds(30), [&]() REQUIRES(f.mu) { return f.set; });
       }},
      {"waitUntil",
       [](Flag& f) REQUIRES(f.mu) {
         return f.changed.waitUntil(f.mu, std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                    [&]() REQUIRES(f.mu) { return f.set; });
       }},
  };
  for (const auto& c : cases) {
    Flag flag;
    MutexLock hold(flag.mu);
    std::thread raiser([&] { flag.raise(); });
    EXPECT_TRUE(c.wait(flag)) << c.name;
    EXPECT_FALSE(freeElsewhere(flag.mu)) << c.name;
    hold.unlock();
    raiser.join();
  }
}

TEST(CondVar, AWaitWithALimitGivesUpWhenNothingComes) {
  Flag flag;
  MutexLock hold(flag.mu);
  const auto past = std::chrono::steady_clock::now() - milliseconds(1);
  EXPECT_EQ(flag.changed.waitUntil(flag.mu, past), std::cv_status::timeout);
  EXPECT_FALSE(flag.changed.waitUntil(flag.mu, past, [&]() REQUIRES(flag.mu) { return flag.set; }));
  EXPECT_FALSE(flag.changed.waitFor(flag.mu, milliseconds(1), [&]() REQUIRES(flag.mu) { return flag.set; }));
  // A predicate already true ends the wait before any limit.
  flag.set = true;
  EXPECT_TRUE(flag.changed.waitFor(flag.mu, std::chrono::hours(1), [&]() REQUIRES(flag.mu) { return flag.set; }));
  EXPECT_FALSE(freeElsewhere(flag.mu));
}

}  // namespace
}  // namespace orbilet
