#pragma once
// A lock, its scoped holder and a condition variable that the thread-safety
// analysis follows (see thread_annotations.h):
//
//   Mutex mu_;
//   CondVar changed_;
//   bool ready_ GUARDED_BY(mu_) = false;
//
//   void waitReady() EXCLUDES(mu_) {
//     MutexLock hold(mu_);
//     changed_.wait(mu_, [&]() REQUIRES(mu_) { return ready_; });
//   }
//
// Any thread may use them; none is recursive.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace orbilet {

// std::mutex under the analysis. lock, unlock and try_lock keep the standard
// names, so that the standard library's lock functions and
// std::condition_variable_any take it.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // True when the lock was free and is now held.
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex from its construction to the end of its scope. unlock lets go
// for a while inside the scope (around a call that may wait, say) and lock
// takes it again; the destructor lets go only if held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu.lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Waits on a Mutex that the waiting thread holds: each wait lets go of it
// while asleep and holds it again when it returns. A wait may wake for no
// reason; those with a predicate wait until it is true (and the predicate
// reads guarded members, so it is a lambda marked REQUIRES of the lock).
// notifyOne and notifyAll may be called with or without the lock.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mu) REQUIRES(mu) { changed_.wait(mu); }
  template <class Predicate>
  void wait(Mutex& mu, Predicate done) REQUIRES(mu) {
    changed_.wait(mu, std::move(done));
  }

  // std::cv_status::timeout when the time passed before a notification.
  template <class Rep, class Period>
  std::cv_status waitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& patience) REQUIRES(mu) {
    return changed_.wait_for(mu, patience);
  }
  template <class Clock, class Duration>
  std::cv_status waitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    return changed_.wait_until(mu, deadline);
  }

  // The predicate's last value: false when the time passed with it false.
  template <class Rep, class Period, class Predicate>
  bool waitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& patience, Predicate done) REQUIRES(mu) {
    return changed_.wait_for(mu, patience, std::move(done));
  }
  template <class Clock, class Duration, class Predicate>
  bool waitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline, Predicate done) REQUIRES(mu) {
    return changed_.wait_until(mu, deadline, std::move(done));
  }

  void notifyOne() { changed_.notify_one(); }
  void notifyAll() { changed_.notify_all(); }

 private:
  std::condition_variable_any changed_;
};

}  // namespace orbilet
