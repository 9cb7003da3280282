#pragma once
// Starting work on a thread of its own, through a function that a test can
// replace (to refuse threads, to hold them at a gate, or to run the work in
// place).

#include <functional>
#include <thread>

#include "base/error.h"

namespace orbilet {

// Starts `work` on a new thread: the thread, or the system's reason why none
// could be had.
using ThreadStarter = std::function<Expected<std::thread>(std::function<void()> work)>;

// Threads from the system (std::thread).
ThreadStarter systemThreads();

}  // namespace orbilet
