/*
 * Runs a real DirectoryNotifier on inotify: each test changes entries of a fresh working directory
 * through system calls and compares the events taken with an exact list. A directory has to be
 * registered before the changes a test expects, since inotify tells nothing of what happened
 * earlier. After the changes, eventsUntil creates a marker directory whose own notice closes the
 * list, so an unwanted event shows as an extra element.
 */
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>

#include "tests/watch/watched_directory.h"

namespace orbilet {
namespace {

using testing_support::describeEvent;
using DirectoryWatch = testing_support::WatchedDirectory;
using testing_support::folded;

TEST_F(DirectoryWatch, ReportsChangesOfEntriesInside) {
  // Registration while another thread already waits to take, as the daemon does it.
  auto first = std::async(std::launch::async, [&] { return describeEvent(notifier_->take()); });
  ASSERT_TRUE(notifier_->registerDirectory(".").ok());
  writeFile("orbilet.ini", "* * * * * echo hi\n");
  EXPECT_EQ(first.get(), "Created orbilet.ini");

  writeFile("orbilet.ini", "*/5 * * * * echo hi\n");
  writeFile("tasks.tmp", "0 * * * * echo new\n");
  ::rename("tasks.tmp", "orbilet.ini");
  ::rename("orbilet.ini", "Orbilet.old");
  ::unlink("Orbilet.old");
  // The first save's close is still untaken when the second save closes, so "Modified orbilet.ini"
  // may come twice; folding leaves one.
  EXPECT_EQ(folded(eventsUntil("end")), (std::vector<std::string>{
                                            "Modified orbilet.ini",
                                            "Created tasks.tmp",
                                            "Modified tasks.tmp",
                                            "MovedAway tasks.tmp",
                                            "Created orbilet.ini",
                                            "MovedAway orbilet.ini",
                                            "Created Orbilet.old",
                                            "Removed Orbilet.old",
                                            "Created end",
                                        }));
}

TEST_F(DirectoryWatch, LeavesOutSubdirectoriesAndAttributes) {
  writeFile("orbilet.ini", "* * * * * echo hi\n");
  ::mkdir("sub", 0755);
  // Registered only after the file and the subdirectory exist, so their creation is not among the
  // events.
  ASSERT_TRUE(notifier_->registerDirectory(".").ok());
  ASSERT_TRUE(notifier_->registerDirectory(".").ok());  // once is enough; twice changes nothing

  writeFile("sub/orbilet.ini", "* * * * * echo deep\n");
  ::unlink("sub/orbilet.ini");
  ::chmod("orbilet.ini", 0600);
  struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimes("orbilet.ini", times);
  EXPECT_EQ(eventsUntil("end"), std::vector<std::string>{"Created end"});
}

TEST_F(DirectoryWatch, TellsOnceThatTheDirectoryIsGone) {
  ::mkdir("watched", 0755);
  // "." is registered only after the rmdir. Were it watched earlier, its own record of the deleted
  // entry would give a second "Removed watched".
  ASSERT_TRUE(notifier_->registerDirectory("watched").ok());
  ::rmdir("watched");
  ASSERT_TRUE(notifier_->registerDirectory(".").ok());
  ::mkdir("watched", 0755);
  EXPECT_EQ(eventsUntil("end"), (std::vector<std::string>{"Removed watched", "Created watched", "Created end"}));
}

TEST_F(DirectoryWatch, RegistrationErrors) {
  writeFile("plain.txt", "");
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"missing", "inotify_add_watch: No such file or directory"},
      {"plain.txt", "inotify_add_watch: Not a directory"},
  };
  for (const Case& c : cases) {
    Status status = notifier_->registerDirectory(c.path);
    ASSERT_FALSE(status.ok()) << c.path;
    // The whole text is compared, so the call's name and the system's wording both count.
    // plain.txt exists and is refused for its type.
    EXPECT_EQ(status.error().text(), c.error);
  }
}

}  // namespace
}  // namespace orbilet
