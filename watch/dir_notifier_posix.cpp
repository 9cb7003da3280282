// The directory notifier on Linux: one inotify instance read by the
// notifier's own thread, which a registration reaches through the watch table.

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/scoped_fd_posix.h"
#include "base/system_error.h"
#include "watch/change_records.h"
#include "watch/dir_notifier.h"

namespace orbilet {

namespace {

static_assert(IN_MODIFY == inotifymask::modify && IN_CLOSE_WRITE == inotifymask::closeWrite &&
              IN_MOVED_FROM == inotifymask::movedFrom && IN_MOVED_TO == inotifymask::movedTo &&
              IN_CREATE == inotifymask::create && IN_DELETE == inotifymask::deleted &&
              IN_DELETE_SELF == inotifymask::deleteSelf && IN_UNMOUNT == inotifymask::unmount &&
              IN_Q_OVERFLOW == inotifymask::queueOverflow && IN_IGNORED == inotifymask::ignored &&
              IN_ONLYDIR == inotifymask::onlyDir && IN_ISDIR == inotifymask::isDir);
static_assert(sizeof(struct inotify_event) == 16);

// Created and moved-in, deleted, written and closed, moved-out, and the loss
// of the directory itself. A content write is reported when the writer closes
// the file: one notice per save, and a reload then reads the finished file,
// never a half-written one. A rename of the watched directory is not a loss:
// the watch, like the process's working directory, follows it.
constexpr std::uint32_t watchMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_DELETE_SELF | IN_ONLYDIR;

}  // namespace

class DirectoryNotifier::Worker {
 public:
  Worker(NotifierQueues& queues, ScopedFd inotify, ScopedFd wake)
      : queues_(queues), inotify_(std::move(inotify)), wake_(std::move(wake)), thread_([this] { run(); }) {}

  ~Worker() {
    queues_.close();
    std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

  Status add(const std::string& path) EXCLUDES(mutex_) {
    MutexLock hold(mutex_);
    int watch = ::inotify_add_watch(inotify_.get(), path.c_str(), watchMask);
    if (watch < 0) return systemError("inotify_add_watch", errno);
    paths_[watch] = path;
    return Status::success();
  }

 private:
  void run() EXCLUDES(mutex_) {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        if (!queues_.putError(systemError("poll", errno))) return;
        continue;
      }
      if (fds[1].revents) return;
      if (!fds[0].revents) continue;
      ssize_t n = ::read(inotify_.get(), buffer_, sizeof buffer_);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (!queues_.putError(systemError("read", errno))) return;
        continue;
      }
      InotifyReports reports;
      {
        MutexLock hold(mutex_);
        reports = decodeInotifyBuffer(std::span<const std::byte>(buffer_, static_cast<std::size_t>(n)),
                                      [&](int watch) REQUIRES(mutex_) -> std::optional<std::string> {
                                        auto found = paths_.find(watch);
                                        if (found == paths_.end()) return std::nullopt;
                                        return found->second;
                                      });
        for (int watch : reports.endedWatches) paths_.erase(watch);
      }
      if (!queues_.putAll(std::move(reports.events))) return;
    }
  }

  NotifierQueues& queues_;
  ScopedFd inotify_;
  ScopedFd wake_;
  Mutex mutex_;
  std::map<int, std::string> paths_ GUARDED_BY(mutex_);
  alignas(struct inotify_event) std::byte buffer_[65536];
  std::thread thread_;
};

Expected<std::unique_ptr<DirectoryNotifier>> DirectoryNotifier::create() {
  ScopedFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.valid()) return systemError("inotify_init1", errno);
  ScopedFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) return systemError("eventfd", errno);
  std::unique_ptr<DirectoryNotifier> notifier(new DirectoryNotifier());
  notifier->worker_ = std::make_unique<Worker>(notifier->queues_, std::move(inotify), std::move(wake));
  return notifier;
}

DirectoryNotifier::~DirectoryNotifier() { worker_.reset(); }

Status DirectoryNotifier::registerDirectory(const std::string& path) { return worker_->add(path); }

}  // namespace orbilet
