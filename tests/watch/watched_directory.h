#pragma once
// A fresh directory, made the working directory for the life of the object,
// with a notifier watching "." in it: the way the daemon watches.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "watch/dir_notifier.h"

namespace orbilet::testing_support {

inline std::string describeEvent(const NotifierEvent& event) {
  switch (event.kind) {
    case NotifierEvent::Kind::notice: {
      std::string kinds;
      const char* names[] = {"Created", "Removed", "Modified", "MovedAway"};
      for (unsigned bit = 0; bit < 4; ++bit) {
        if (event.notice.kinds & (1u << bit)) kinds += std::string(kinds.empty() ? "" : "|") + names[bit];
      }
      return kinds + " " + event.notice.name;
    }
    case NotifierEvent::Kind::failure:
      return "Error: " + (event.error ? event.error->text() : "?");
    case NotifierEvent::Kind::closed:
      return "Closed";
  }
  return "?";
}

// Runs of the same event folded into one. Windows may report one save as
// several modifications in a row, and inotify merges two identical changes
// back to back that have not been read yet; a reload after the last of them
// reads the final content either way.
inline std::vector<std::string> folded(std::vector<std::string> events) {
  std::vector<std::string> out;
  for (std::string& event : events) {
    if (out.empty() || out.back() != event) out.push_back(std::move(event));
  }
  return out;
}

class WatchedDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::random_device seed;
    root_ = std::filesystem::temp_directory_path() / ("orbilet-notifier-" + std::to_string(seed()));
    std::filesystem::create_directories(root_);
    std::filesystem::current_path(root_);
    auto created = DirectoryNotifier::create();
    ASSERT_TRUE(created.ok()) << created.error().text();
    notifier_ = std::move(created.value());
  }

  void TearDown() override {
    notifier_.reset();
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  static void writeFile(const std::string& name, const std::string& content) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << content;
  }

  // Every event up to and including the notice that a directory named
  // `marker` was created, which the caller makes after its changes. Without
  // that notice within a few seconds, what came so far and "(timed out)".
  std::vector<std::string> eventsUntil(const std::string& marker) {
    std::filesystem::create_directory(marker);
    std::vector<std::string> events;
    for (;;) {
      auto event = notifier_->takeWithin(std::chrono::seconds(5));
      if (!event) {
        events.push_back("(timed out)");
        return events;
      }
      events.push_back(describeEvent(*event));
      if (events.back() == "Created " + marker) return events;
    }
  }

  std::filesystem::path previous_;
  std::filesystem::path root_;
  std::unique_ptr<DirectoryNotifier> notifier_;
};

}  // namespace orbilet::testing_support
