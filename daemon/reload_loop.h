#pragma once
// The reload loop: takes what the directory notifier reports and reloads the
// task file when it was written or replaced.

#include <functional>

#include "watch/dir_notifier.h"

namespace orbilet {

// Runs on its own thread until the notifier's queues are closed. For a notice
// named exactly "orbilet.ini" (byte for byte) that says the file was modified
// or created (a save by rename gives only a creation), logs "orbilet.ini
// changed! Reloading tasks..." and calls `reload` on this thread. Every error
// gives one "Watcher error: ..." line; after an overflow, whose lost changes
// may hold a write of the task file, it reloads as well. The loss of the
// watched directory is said once. Every other notice is dropped.
void runReloadLoop(const std::function<NotifierEvent()>& take, const std::function<void()>& reload);

}  // namespace orbilet
