#pragma once
// Keeps a file up to date without writing it for every change: the first
// change after a quiet spell is written at once, and the changes that follow
// within `interval` of a write share the next one. Nothing is done while
// nothing changes. It writes the metrics file, and the daemon's state file
// too.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_starter.h"

namespace orbilet {

struct MetricsFileParts {
  std::string path;
  // The file's whole text as it stands now.
  std::function<std::string()> render;
  // Puts the text in place (replaceFile, in a test a fake); given `path`.
  std::function<Status(const std::string& path, std::string_view text)> replace;
  // Told a line for the log when a write fails, once for as long as the
  // reason stays the same.
  std::function<void(const std::string& line)> warn;
  // How that line names the file: "Warning: Could not write <name>: ...";
  // when empty, "the metrics file <path>".
  std::string name;
  ThreadStarter threads;
  std::chrono::milliseconds interval{5000};
};

class MetricsFile {
 public:
  explicit MetricsFile(MetricsFileParts parts);
  // As stop().
  ~MetricsFile() EXCLUDES(mu_);
  MetricsFile(const MetricsFile&) = delete;
  MetricsFile& operator=(const MetricsFile&) = delete;

  // Starts the writer's thread; the reason when none can be had.
  Status start();
  // Something the file shows has changed. Any thread may call it; it only
  // marks the file as due.
  void changed() EXCLUDES(mu_);
  // Writes at once what changed since the last write (tried once, whatever
  // comes of it), ends the writer and returns when both are done; what
  // changes later is not written. For a writer held to the process's end,
  // whose destructor never runs. Any thread may call it, as often as it
  // likes; a second caller returns once the first is done.
  void stop() EXCLUDES(mu_);

 private:
  void loop() EXCLUDES(mu_);
  void write() EXCLUDES(mu_);

  const MetricsFileParts parts_;
  Mutex mu_;
  CondVar wake_;
  bool due_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::string failing_ GUARDED_BY(mu_);  // the warning of the last failed write
  std::thread writer_;
  std::once_flag joined_;
};

}  // namespace orbilet
