// The directory notifier on Windows: ReadDirectoryChangesW on an I/O
// completion port, all served by the notifier's own thread.
//
// Every read is issued by that one thread, which lives as long as the
// notifier: Windows cancels a thread's pending reads when the thread ends, so
// a registration is handed to it through the port rather than carried out on
// the caller's thread.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <thread>
#include <tuple>
#include <utility>

#include "base/mutex.h"
#include "base/scoped_handle_win32.h"
#include "base/system_error.h"
#include "base/utf.h"
#include "watch/change_records.h"
#include "watch/dir_notifier.h"

namespace orbilet {

namespace {

static_assert(offsetof(FILE_NOTIFY_INFORMATION, FileName) == 12);

constexpr DWORD changeClasses =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;
static_assert(changeClasses == 0x13);
constexpr DWORD bufferSize = 65536;

// One watched directory and its read in flight. It stays in place while a
// read is pending: the system writes into `buffer` until the read completes.
struct Watch {
  OVERLAPPED overlapped{};
  ScopedHandle directory;
  std::string path;
  bool reading = false;
  alignas(DWORD) std::byte buffer[bufferSize];
};

// A directory's identity: its volume and file index.
using Identity = std::tuple<DWORD, DWORD, DWORD>;

}  // namespace

class DirectoryNotifier::Worker {
 public:
  Worker(NotifierQueues& queues, ScopedHandle port)
      : queues_(queues), port_(std::move(port)), thread_([this] { run(); }) {}

  ~Worker() {
    queues_.close();
    quit_ = true;
    ::PostQueuedCompletionStatus(port_.get(), 0, 0, nullptr);
    thread_.join();
  }

  Status add(const std::string& path) EXCLUDES(registering_, mutex_) {
    MutexLock oneAtATime(registering_);
    MutexLock hold(mutex_);
    if (!ended_.ok()) return ended_;
    request_ = path;
    reply_ = Status::success();
    replied_ = false;
    hold.unlock();
    if (!::PostQueuedCompletionStatus(port_.get(), 0, 0, nullptr)) {
      Error error = systemError("PostQueuedCompletionStatus", ::GetLastError());
      hold.lock();
      request_.reset();
      return error;
    }
    hold.lock();
    answered_.wait(mutex_, [&]() REQUIRES(mutex_) { return replied_ || !ended_.ok(); });
    if (!replied_) return ended_;
    return reply_;
  }

 private:
  void run() EXCLUDES(mutex_) {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      BOOL ok = ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, INFINITE);
      DWORD code = ok ? 0 : ::GetLastError();
      if (overlapped == nullptr) {
        if (!ok) {
          // The port itself failed: nothing more can be watched.
          Error error = systemError("GetQueuedCompletionStatus", code);
          {
            MutexLock hold(mutex_);
            ended_ = error;
          }
          answered_.notifyAll();
          queues_.putError(error);
          stopAll();
          return;
        }
        if (quit_) {
          stopAll();
          return;
        }
        serveRequest();
        continue;
      }
      Watch* watch = reinterpret_cast<Watch*>(key);
      watch->reading = false;
      if (!quit_) completed(*watch, ok, code, bytes);
    }
  }

  void serveRequest() EXCLUDES(mutex_) {
    std::optional<std::string> path;
    {
      MutexLock hold(mutex_);
      path = std::exchange(request_, std::nullopt);
    }
    if (!path) return;
    Status result = watch(*path);
    {
      MutexLock hold(mutex_);
      reply_ = std::move(result);
      replied_ = true;
    }
    answered_.notifyAll();
  }

  Status watch(const std::string& path) {
    std::wstring wide = utf8ToWide(path);
    DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return systemError("GetFileAttributes", ::GetLastError());
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return systemError("GetFileAttributes", ERROR_DIRECTORY);
    ScopedHandle directory(::CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!directory.valid()) return systemError("CreateFile", ::GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(directory.get(), &info)) {
      return systemError("GetFileInformationByHandle", ::GetLastError());
    }
    Identity identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    if (watches_.count(identity)) return Status::success();

    auto added = std::make_unique<Watch>();
    added->directory = std::move(directory);
    added->path = path;
    if (!::CreateIoCompletionPort(added->directory.get(), port_.get(), reinterpret_cast<ULONG_PTR>(added.get()), 0)) {
      return systemError("CreateIoCompletionPort", ::GetLastError());
    }
    if (Status failed = read(*added); !failed.ok()) return failed;
    watches_[identity] = std::move(added);
    return Status::success();
  }

  // Issues the next read of `watch`, with nothing of an earlier one left.
  Status read(Watch& watch) {
    if (!::CancelIo(watch.directory.get())) return systemError("CancelIo", ::GetLastError());
    watch.overlapped = OVERLAPPED{};
    if (!::ReadDirectoryChangesW(watch.directory.get(), watch.buffer, bufferSize, FALSE, changeClasses, nullptr,
                                 &watch.overlapped, nullptr)) {
      return systemError("ReadDirectoryChanges", ::GetLastError());
    }
    watch.reading = true;
    return Status::success();
  }

  void completed(Watch& watch, BOOL ok, DWORD code, DWORD bytes) {
    // The notices are copied out of the buffer before the next read reuses it.
    ReadCompletion completion =
        completeRead(ok ? std::nullopt : std::optional<std::uint32_t>(code),
                     std::span<const std::byte>(watch.buffer, ok ? std::min(bytes, bufferSize) : 0), watch.path,
                     [](std::uint32_t failure) { return systemError("GetQueuedCompletionStatus", failure); });
    queues_.putAll(std::move(completion.events));
    if (completion.next == ReadCompletion::stopWatching) {
      drop(watch);
    } else if (completion.next == ReadCompletion::readAgain) {
      if (Status failed = read(watch); !failed.ok()) {
        queues_.putError(failed.error());
        drop(watch);
      }
    }
  }

  void drop(Watch& watch) {
    Status closed = watch.directory.close();
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
      if (it->second.get() == &watch) {
        watches_.erase(it);
        break;
      }
    }
    if (!closed.ok()) queues_.putError(closed.error());
  }

  // Ends every watch and waits, for a while, until its pending read is over.
  void stopAll() {
    std::size_t pending = 0;
    for (auto& [identity, watch] : watches_) {
      ::CancelIo(watch->directory.get());
      watch->directory.reset();
      if (watch->reading) ++pending;
    }
    while (pending > 0) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      BOOL ok = ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, 2000);
      if (overlapped == nullptr) {
        if (!ok) break;
        continue;
      }
      Watch* watch = reinterpret_cast<Watch*>(key);
      if (watch->reading) {
        watch->reading = false;
        --pending;
      }
    }
    // A read that never ended may still write into its buffer: leave it be.
    for (auto& [identity, watch] : watches_) {
      if (watch->reading) watch.release();
    }
    watches_.clear();
  }

  NotifierQueues& queues_;
  ScopedHandle port_;
  std::atomic<bool> quit_{false};
  std::map<Identity, std::unique_ptr<Watch>> watches_;  // the worker's own

  Mutex registering_ ACQUIRED_BEFORE(mutex_);  // one registration at a time
  Mutex mutex_;
  CondVar answered_;
  std::optional<std::string> request_ GUARDED_BY(mutex_);
  Status reply_ GUARDED_BY(mutex_);
  bool replied_ GUARDED_BY(mutex_) = false;
  Status ended_ GUARDED_BY(mutex_);

  std::thread thread_;
};

Expected<std::unique_ptr<DirectoryNotifier>> DirectoryNotifier::create() {
  ScopedHandle port(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!port.valid()) return systemError("CreateIoCompletionPort", ::GetLastError());
  std::unique_ptr<DirectoryNotifier> notifier(new DirectoryNotifier());
  notifier->worker_ = std::make_unique<Worker>(notifier->queues_, std::move(port));
  return notifier;
}

DirectoryNotifier::~DirectoryNotifier() { worker_.reset(); }

Status DirectoryNotifier::registerDirectory(const std::string& path) { return worker_->add(path); }

}  // namespace orbilet
