#include "metrics/metrics_file.h"

#include <utility>

namespace orbilet {

MetricsFile::MetricsFile(MetricsFileParts parts) : parts_(std::move(parts)) {}

MetricsFile::~MetricsFile() { stop(); }

void MetricsFile::stop() {
  {
    MutexLock hold(mu_);
    stopping_ = true;
  }
  wake_.notifyAll();
  std::call_once(joined_, [this] {
    if (writer_.joinable()) writer_.join();
  });
}

Status MetricsFile::start() {
  Expected<std::thread> writer = parts_.threads([this] { loop(); });
  if (!writer) return writer.error();
  writer_ = std::move(*writer);
  return Status::success();
}

void MetricsFile::changed() {
  {
    MutexLock hold(mu_);
    if (due_) return;
    due_ = true;
  }
  wake_.notifyAll();
}

void MetricsFile::loop() {
  MutexLock hold(mu_);
  for (;;) {
    wake_.wait(mu_, [this]() REQUIRES(mu_) { return due_ || stopping_; });
    if (!due_) return;
    // Once stopping, what is due is written once more, whatever comes of it.
    const bool last = stopping_;
    due_ = false;
    hold.unlock();
    write();
    hold.lock();
    if (last) return;
    // The changes of the next interval share one write; a stop writes at once.
    wake_.waitFor(mu_, parts_.interval, [this]() REQUIRES(mu_) { return stopping_; });
  }
}

void MetricsFile::write() {
  const Status written = parts_.replace(parts_.path, parts_.render());
  std::string warning;
  {
    MutexLock hold(mu_);
    if (written.ok()) {
      failing_.clear();
      return;
    }
    // Tried again after the interval, with whatever has changed by then.
    due_ = true;
    const std::string name = parts_.name.empty() ? "the metrics file " + parts_.path : parts_.name;
    warning = "Warning: Could not write " + name + ": " + written.error().text();
    if (warning == failing_) return;
    failing_ = warning;
  }
  // Said outside the lock that every run's start and end takes: a log that
  // blocks holds up this thread alone.
  if (parts_.warn) parts_.warn(warning);
}

}  // namespace orbilet
