#include "metrics/file_replace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/base/temp_folder_testing.h"

namespace orbilet {
namespace {

namespace fs = std::filesystem;

using testing_support::contents;

class FileReplace : public testing_support::TempFolder {
 protected:
  FileReplace() : TempFolder("replace") {}
};

TEST_F(FileReplace, PutsTheWholeTextInPlaceAndLeavesNothingBeside) {
  const std::string path = (dir_ / "orbilet.prom").string();
  ASSERT_TRUE(replaceFile(path, "first\n", std::chrono::milliseconds(0)).ok());
  EXPECT_EQ(contents(path), "first\n");
  const std::string big(3 << 20, 'x');  // a file of 10,000 tasks is megabytes
  ASSERT_TRUE(replaceFile(path, big, std::chrono::milliseconds(0)).ok());
  EXPECT_EQ(contents(path), big);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileReplace, AFailureLeavesTheOldFile) {
  const std::string path = (dir_ / "orbilet.prom").string();
  ASSERT_TRUE(replaceFile(path, "kept\n", std::chrono::milliseconds(0)).ok());
  // The new file cannot be made where its name is a folder.
  fs::create_directory(path + ".new");
  const Status failed = replaceFile(path, "lost\n", std::chrono::milliseconds(0));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text().find("orbilet.prom.new"), std::string::npos) << failed.error().text();
  EXPECT_EQ(contents(path), "kept\n");

  const Status nowhere = replaceFile((dir_ / "missing" / "orbilet.prom").string(), "x", std::chrono::milliseconds(0));
  EXPECT_FALSE(nowhere.ok());
}

// A link named as the metrics file (into an exporter's folder, say) is kept,
// and the file it leads to is replaced whole, its ".new" beside it: for a
// link by absolute or relative path, a link to a link, and a link to a file
// not yet written.
TEST_F(FileReplace, WritesThroughASymbolicLinkAndKeepsIt) {
  struct Case {
    const char* name;
    bool absolute;
    bool chained;  // the link leads to a second link, which leads to the file
    bool targetExists;
  } cases[] = {
      {"absolute", true, false, true},
      {"relative", false, false, true},
      {"link to a link", false, true, true},
      {"target not yet written", true, false, false},
  };
  for (const Case& c : cases) {
    const fs::path base = dir_ / c.name;
    const fs::path ours = base / "ours", theirs = base / "exporter";
    fs::create_directories(ours);
    fs::create_directories(theirs);
    const fs::path target = theirs / "orbilet.prom";
    if (c.targetExists) {
      ASSERT_TRUE(replaceFile(target.string(), "old\n", std::chrono::milliseconds(0)).ok());
    }
    const fs::path link = ours / "orbilet.prom";
    fs::path linkTo = c.absolute ? target : fs::path("..") / "exporter" / "orbilet.prom";
    std::error_code made;
    if (c.chained) {
      fs::create_symlink(linkTo, ours / "middle.prom", made);
      linkTo = "middle.prom";
    }
    if (!made) fs::create_symlink(linkTo, link, made);
    if (made) {
      GTEST_SKIP() << "no symbolic link can be made here: " << made.message();
    }

    ASSERT_TRUE(replaceFile(link.string(), "new\n", std::chrono::milliseconds(0)).ok()) << c.name;
    EXPECT_TRUE(fs::is_symlink(link)) << c.name;
    std::error_code unread;
    EXPECT_EQ(fs::read_symlink(link, unread), linkTo) << c.name << " " << unread.message();
    EXPECT_FALSE(fs::is_symlink(target)) << c.name;
    EXPECT_EQ(contents(target), "new\n") << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(theirs), fs::directory_iterator()), 1) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(ours), fs::directory_iterator()), c.chained ? 2 : 1) << c.name;
  }
}

}  // namespace
}  // namespace orbilet
