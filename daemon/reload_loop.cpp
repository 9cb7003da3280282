/*
 * Handles one event at a time on the calling thread: a reload returns before the next event is
 * taken, so two never overlap in this loop.
 */
#include "daemon/reload_loop.h"

#include "daemon/log.h"
#include "daemon/run_log.h"
#include "daemon/task_file.h"

namespace orbilet {
namespace {

void reloadNow(const std::function<void()>& reload) {
  logReload();
  reload();
}

}  // namespace

void runReloadLoop(const std::function<NotifierEvent()>& take, const std::function<void()>& reload) {
  bool directoryGone = false;
  for (;;) {
    NotifierEvent event = take();
    switch (event.kind) {
      case NotifierEvent::Kind::closed:
        // A break would leave only the switch and call take again.
        return;
      case NotifierEvent::Kind::notice: {
        const ChangeNotice& notice = event.notice;
        // A notice with both kinds still gives one reload; a removal alone gives none.
        if (notice.name == taskFileName && (notice.has(ChangeKind::modified) || notice.has(ChangeKind::created))) {
          reloadNow(reload);
        } else if (notice.name == "." && notice.has(ChangeKind::removed) && !directoryGone) {
          // Never cleared, so later removals of "." are dropped while the loop goes on.
          directoryGone = true;
          constexpr std::string_view gone =
              "the watched directory is gone; changes to orbilet.ini are no longer picked up";
          logEventMessage(LogLevel::warning, "watcher_error", {{"reason", gone}}, "Watcher error: " + std::string(gone),
                          true);
        }
        break;
      }
      case NotifierEvent::Kind::failure:
        // Without an error there is nothing to log, and the lines below dereference it.
        if (!event.error) break;
        logEventMessage(LogLevel::warning, "watcher_error", {{"reason", *event.error}},
                        "Watcher error: " + event.error->text(), true);
        // Errors of other kinds are only logged.
        if (event.error->kind() == ErrorKind::changesLost) reloadNow(reload);
        break;
    }
  }
}

}  // namespace orbilet
