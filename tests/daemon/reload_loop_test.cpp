/*
 * Drives the reload loop with scripted events in place of a real directory watch. runWith hands
 * them over one at a time, counts the calls to the reload function and returns that count with the
 * logged messages, so each test checks both what was done and what was said. An event queue that
 * has run empty closes the loop.
 */
#include "daemon/reload_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace orbilet {
namespace {

std::vector<std::string> messagesOf(const std::string& log) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i; (i = log.find('\n', start)) != std::string::npos; start = i + 1) {
    // Cuts the 20-byte time header and the LF. A line shorter than the header would make the
    // length wrap around, so this suits only lines the log wrote.
    out.push_back(log.substr(start + 20, i - start - 20));
  }
  return out;
}

NotifierEvent notice(std::string name, ChangeKind kind) {
  return NotifierEvent::ofNotice({std::move(name), static_cast<unsigned>(kind)});
}

// Feeds the events to the loop, then closes; gives the log and the reloads.
std::pair<std::vector<std::string>, int> runWith(std::deque<NotifierEvent> events) {
  int reloads = 0;
  testing::internal::CaptureStderr();
  runReloadLoop(
      [&] {
        // A default NotifierEvent is the close signal that lets runReloadLoop return.
        if (events.empty()) return NotifierEvent{};
        NotifierEvent e = events.front();
        events.pop_front();
        return e;
      },
      [&] { ++reloads; });
  return {messagesOf(testing::internal::GetCapturedStderr()), reloads};
}

const std::string reloadLine = "orbilet.ini changed! Reloading tasks...";

// The name must match exactly: another case, a trailing space or a folder in front of it means no
// reload.
TEST(ReloadLoop, ReloadsForTheTaskFileWrittenOrReplaced) {
  struct Case {
    NotifierEvent event;
    int reloads;
  } cases[] = {
      {notice("orbilet.ini", ChangeKind::modified), 1},
      {notice("orbilet.ini", ChangeKind::created), 1},  // saved by a rename onto it
      {notice("orbilet.ini", ChangeKind::removed), 0},
      {notice("orbilet.ini", ChangeKind::movedAway), 0},
      {notice("Orbilet.ini", ChangeKind::modified), 0},
      {notice("ORBILET.INI", ChangeKind::modified), 0},
      {notice("orbilet.ini ", ChangeKind::modified), 0},
      {notice("sub", ChangeKind::modified), 0},
      {notice("sub/orbilet.ini", ChangeKind::modified), 0},
      {notice(".", ChangeKind::modified), 0},
  };
  for (const Case& c : cases) {
    auto [log, reloads] = runWith({c.event});
    EXPECT_EQ(reloads, c.reloads) << c.event.notice.name << " " << c.event.notice.kinds;
    // With 0 reloads the expected list is empty, so an ignored event must not log anything either.
    EXPECT_EQ(log, std::vector<std::string>(c.reloads, reloadLine)) << c.event.notice.name;
  }
}

TEST(ReloadLoop, EveryErrorGivesOneLineAndAnOverflowAlsoReloads) {
  auto [log, reloads] = runWith({NotifierEvent::ofError(Error("CancelIo: The handle is invalid.")),
                                 NotifierEvent::ofError(overflowError()), notice("orbilet.ini", ChangeKind::modified)});
  // The plain error logs a line and reloads nothing. The overflow logs its line and reloads
  // although it names no file, and the notice makes the second reload.
  EXPECT_EQ(reloads, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"Watcher error: CancelIo: The handle is invalid.",
                                           "Watcher error: " + overflowError().text(), reloadLine, reloadLine}));
}

TEST(ReloadLoop, LossOfTheDirectoryIsSaidOnce) {
  // "." is the watched directory itself. The second removal adds no line, and neither causes a
  // reload.
  auto [log, reloads] = runWith({notice(".", ChangeKind::removed), notice(".", ChangeKind::removed)});
  EXPECT_EQ(reloads, 0);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Watcher error: the watched directory is gone; changes to orbilet.ini are no longer picked up"}));
}

}  // namespace
}  // namespace orbilet
