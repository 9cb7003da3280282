/*
 * Checks the pieces that turn a command into a child process and its outcome, without starting a
 * process. Program lookup runs against an in-memory system, so PATH, PATHEXT and the files present
 * are set afresh for each row. The other tests feed plain values to path cleaning, quoting, text
 * conversion, environment building and error texts. The last two drive a capture buffer with a
 * limit of 16 bytes and then pass it to finishedRunError, which reads the buffer's counts even
 * after its text was taken.
 */
#include "launch/launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace orbilet {
namespace {

// An environment and a file system in memory: each file maps to its identity,
// so two paths may name one file.
class FakeSystem : public LookupSystem {
 public:
  // Keys keep the spelling a row gives them; the lookup ignores case, so "pathext" answers for
  // PATHEXT.
  std::map<std::string, std::string> variables;
  // Equal numbers under two paths mean one file. A path without a directory, such as "cmd.exe",
  // stands for a file in the working directory.
  std::map<std::string, int> files;

  // A variable set to the empty string comes back as a value, not as nullopt; the rows on an empty
  // PATHEXT and an empty NoDefaultCurrentDirectoryInExePath rest on that difference.
  std::optional<std::string> variable(std::string_view name) const override {
    for (const auto& [key, value] : variables) {
      // The lengths are compared first because std::equal takes just the start of the second range
      // and would read past the end of a shorter name.
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return tolower(a) == tolower(b); }))
        return value;
    }
    return std::nullopt;
  }
  // Paths match by exact spelling, so a lookup that left a "/" or a "." in a path would miss the
  // file.
  bool exists(const std::string& path) const override { return files.contains(path); }
  bool sameFile(const std::string& a, const std::string& b) const override {
    // Two missing paths are not the same file, and the contains checks keep at() from throwing.
    return files.contains(a) && files.contains(b) && files.at(a) == files.at(b);
  }
};

constexpr const char* sys = "C:\\Windows\\system32";
const std::string sysCmd = std::string(sys) + "\\cmd.exe";
const std::string notFound = "launch: \"cmd\": executable file not found in %PATH%";
const std::string refused = "launch: \"cmd\": cannot run executable found relative to current directory";

TEST(LookUpProgram, FollowsPathPathExtAndTheWorkingDirectoryRule) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> variables;
    std::map<std::string, int> files;
    std::string name;
    std::string expected;  // the path, or the error text
  } cases[] = {
      {"system directory", {{"PATH", sys}}, {{sysCmd, 1}}, "cmd", sysCmd},
      {".com before .exe", {{"PATH", sys}}, {{sysCmd, 1}, {std::string(sys) + "\\cmd.com", 2}}, "cmd",
       std::string(sys) + "\\cmd.com"},
      {"PATHEXT order, upper case", {{"PATH", sys}, {"pathext", ".EXE;.COM"}},
       {{sysCmd, 1}, {std::string(sys) + "\\cmd.com", 2}}, "cmd", sysCmd},
      {"PATHEXT item without dot", {{"PATH", sys}, {"PATHEXT", "exe"}}, {{sysCmd, 1}}, "cmd", sysCmd},
      {"PATHEXT lone semicolon", {{"PATH", sys}, {"PATHEXT", ";"}}, {{sysCmd, 1}}, "cmd", notFound},
      {"PATHEXT lone semicolon, bare file", {{"PATH", sys}, {"PATHEXT", ";"}}, {{std::string(sys) + "\\cmd", 1}},
       "cmd", std::string(sys) + "\\cmd"},
      {"empty PATHEXT is the default", {{"PATH", sys}, {"PATHEXT", ""}}, {{sysCmd, 1}}, "cmd", sysCmd},
      {"PATH unset", {}, {{sysCmd, 1}}, "cmd", notFound},
      {"empty entries skipped", {{"PATH", ";;C:\\none;" + std::string(sys) + ";"}}, {{sysCmd, 1}}, "cmd", sysCmd},
      {"quoted entry", {{"PATH", "\"C:\\Program Files\\x\";" + std::string(sys)}},
       {{sysCmd, 1}, {"C:\\Program Files\\x\\cmd.exe", 2}}, "cmd", "C:\\Program Files\\x\\cmd.exe"},
      {"semicolon between quotes", {{"PATH", "\"C:\\a;b\""}}, {{"C:\\a;b\\cmd.exe", 1}}, "cmd", "C:\\a;b\\cmd.exe"},
      {"entry cleaned", {{"PATH", "C:/Windows//system32/./x/.."}}, {{sysCmd, 1}}, "cmd", sysCmd},
      {"name with extension", {{"PATH", sys}}, {{sysCmd, 1}}, "cmd.exe", sysCmd},
      {"working-directory file refused", {{"PATH", sys}}, {{sysCmd, 1}, {"cmd.exe", 2}}, "cmd", refused},
      {"working-directory cmd.bat refused", {{"PATH", sys}}, {{sysCmd, 1}, {"cmd.bat", 2}}, "cmd", refused},
      {"NoDefaultCurrentDirectoryInExePath, empty", {{"PATH", sys}, {"NoDefaultCurrentDirectoryInExePath", ""}},
       {{sysCmd, 1}, {"cmd.exe", 2}}, "cmd", sysCmd},
      {"working directory is the system directory", {{"PATH", sys}}, {{sysCmd, 1}, {"cmd.exe", 1}}, "cmd", sysCmd},
      {"only the working directory", {{"PATH", "C:\\none"}}, {{"cmd.exe", 2}}, "cmd", refused},
      {"dot entry, no working-directory file", {{"PATH", ".;" + std::string(sys)}}, {{sysCmd, 1}}, "cmd", sysCmd},
      {"dot entry, working-directory file", {{"PATH", ".;" + std::string(sys)}}, {{sysCmd, 1}, {"cmd.exe", 2}},
       "cmd", refused},
      {"dot entry with NoDefaultCurrentDirectoryInExePath",
       {{"PATH", ".;" + std::string(sys)}, {"NoDefaultCurrentDirectoryInExePath", "1"}},
       {{sysCmd, 1}, {"cmd.exe", 2}}, "cmd", refused},
      {"relative entry alone", {{"PATH", "tools"}}, {{"tools\\cmd.exe", 3}}, "cmd", refused},
      {"drive-relative entry", {{"PATH", "C:tools;" + std::string(sys)}}, {{sysCmd, 1}, {"C:tools\\cmd.exe", 3}},
       "cmd", refused},
      {"path name probed, not searched", {{"PATH", sys}}, {{"C:\\x\\prog.exe", 1}}, "C:\\x\\prog", "C:\\x\\prog.exe"},
      {"path name missing", {{"PATH", "C:\\x"}}, {{"C:\\x\\prog.exe", 1}}, "y\\prog",
       "launch: \"y\\prog\": executable file not found in %PATH%"},
  };
  for (const Case& c : cases) {
    // A new system for each row, so that no variable or file carries over.
    FakeSystem system;
    system.variables = c.variables;
    system.files = c.files;
    Expected<std::string> got = lookUpProgram(c.name, system);
    // One column serves both outcomes: a found path and an error text are compared as plain
    // strings.
    EXPECT_EQ(got ? *got : got.error().text(), c.expected) << c.what;
  }
}

// Cleaning works on the text alone. ".." removes the part before it but cannot climb above a drive
// root or a share, so "C:\..\x" gives "C:\x"; at the start of a relative path it stays, so
// "a\..\..\x" gives "..\x". "C:tools" must not gain a backslash, which would change its meaning.
TEST(LookUpProgram, CleansPathsLexically) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"C:\\a\\..\\b\\.\\c", "C:\\b\\c"}, {"C:/a//b/", "C:\\a\\b"},   {"..\\x", "..\\x"},
      {"a\\..\\..\\x", "..\\x"},          {"C:\\..\\x", "C:\\x"},      {".\\cmd", "cmd"},
      {"\\\\srv\\share\\..\\x", "\\\\srv\\share\\x"},                  {"C:tools\\.\\cmd", "C:tools\\cmd"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.path), c.expected) << c.path;
  EXPECT_TRUE(isAbsolutePath("C:\\x"));
  EXPECT_TRUE(isAbsolutePath("\\\\srv\\share\\x"));
  // "C:x" depends on the current directory of drive C, and "\x" on the current drive, so neither
  // counts as absolute.
  EXPECT_FALSE(isAbsolutePath("C:x"));
  EXPECT_FALSE(isAbsolutePath("\\x"));
}

TEST(CommandLine, QuotesByTheRunTimeRules) {
  struct Case {
    const char* argument;
    const char* expected;
  } cases[] = {
      {"backup.bat", "backup.bat"},
      {"echo hello world", "\"echo hello world\""},
      {"C:\\jobs\\sync.exe", "C:\\jobs\\sync.exe"},
      {"dir C:\\", "\"dir C:\\\\\""},
      {"say\"hi\"", "say\\\"hi\\\""},
      {"\"C:\\my dir\\run.exe\" -q", "\"\\\"C:\\my dir\\run.exe\\\" -q\""},
      {"echo a\\\"b c", "\"echo a\\\\\\\"b c\""},
      {"", "\"\""},
      {"a\tb", "\"a\tb\""},
      {"a\\\\", "a\\\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteArgument(c.argument), c.expected) << c.argument;
}

// cmd does not take \" as an escaped quote, so what follows /c is wrapped in one pair of quotes
// and otherwise left alone. The name and the switch are matched in any case; another program, like
// prog in the last row, gets its arguments quoted one by one.
TEST(CommandLine, HandsTheInterpreterItsCommandVerbatim) {
  struct Case {
    std::vector<std::string> arguments;
    const char* expected;
  } cases[] = {
      {{"cmd", "/c", "backup.bat"}, "cmd /c \"backup.bat\""},
      {{"cmd", "/c", "echo \"a & b\""}, "cmd /c \"echo \"a & b\"\""},
      {{"cmd", "/c", "\"C:\\my dir\\hello.bat\" -q"}, "cmd /c \"\"C:\\my dir\\hello.bat\" -q\""},
      {{"cmd", "/c", "dir C:\\"}, "cmd /c \"dir C:\\\""},
      {{"CMD", "/C", "x y"}, "CMD /C \"x y\""},
      {{"prog", "a b", "c\"d", ""}, "prog \"a b\" c\\\"d \"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(buildCommandLine(c.arguments), c.expected) << c.expected;
  // The length 3 keeps the NUL and the b in the string; built from the bare literal, it would end
  // after the a.
  EXPECT_TRUE(holdsNulByte({"cmd", "/c", std::string("a\0b", 3)}));
  EXPECT_FALSE(holdsNulByte({"cmd", "/c", "ab"}));
}

// A bad sequence gives one U+FFFD per byte, not one for the whole: the cut-off E2 82 gives two.
// Overlong forms, encoded surrogates and values above U+10FFFF count as bad too.
TEST(Utf8ToUtf16, ReplacesEachBadByte) {
  struct Case {
    std::string text;
    std::u16string expected;
  } cases[] = {
      {"abc", u"abc"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xFF", u"\uFFFD"},
      {"a\xE2\x82" "b", u"a\uFFFD\uFFFDb"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xC3", u"\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8ToUtf16(c.text), c.expected) << c.text;
  EXPECT_EQ(utf16ToUtf8(u"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
}

TEST(ChildEnvironment, KeepsTheLastOfEachNameAddsSystemRootAndSorts) {
  struct Case {
    const char* what;
    // The order matters: in the first row a=3 replaces the earlier A=2. Names are compared as
    // capitals, which puts "_x" after SYSTEMROOT, since "_" lies above "Z".
    std::vector<std::u16string> entries;
    std::u16string systemRoot;
    // Drive entries share an empty sort key, so they come first and keep their given order.
    // U+10000 goes after U+E000, although its first UTF-16 unit, D800, is the smaller: comparing
    // units would swap them.
    std::vector<std::u16string> expected;
  } cases[] = {
      {"last of a name kept, letters as capitals", {u"b=1", u"A=2", u"_x=4", u"a=3"}, u"C:\\Windows",
       {u"a=3", u"b=1", u"SYSTEMROOT=C:\\Windows", u"_x=4"}},
      {"SYSTEMROOT present in any case", {u"SystemRoot=D:\\W", u"PATH=x"}, u"C:\\Windows",
       {u"PATH=x", u"SystemRoot=D:\\W"}},
      {"drive entries: name up to the second '=', sort key empty",
       {u"=D:=D:\\", u"=C:=C:\\x", u"X=1", u"=c:=C:\\y"}, u"",
       {u"=D:=D:\\", u"=c:=C:\\y", u"SYSTEMROOT=", u"X=1"}},
      {"shorter name first", {u"PATHEXT=.x", u"Path=p"}, u"r", {u"Path=p", u"PATHEXT=.x", u"SYSTEMROOT=r"}},
      {"code point order", {u"\U00010000=1", u"\uE000=2"}, u"r", {u"SYSTEMROOT=r", u"\uE000=2", u"\U00010000=1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(childEnvironment(c.entries, c.systemRoot), c.expected) << c.what;

  std::u16string block = environmentBlock({u"A=1", u"B=2"});
  EXPECT_EQ(block, std::u16string(u"A=1\0B=2\0\0", 9));
  // The split gets a pointer and no length, so the empty entry made by the final NUL is what ends
  // it.
  EXPECT_EQ(splitEnvironmentBlock(block.c_str()), (std::vector<std::u16string>{u"A=1", u"B=2"}));
}

// Codes up to 65535 are written in decimal and larger ones in hex. They are unsigned, so
// 0xFFFFFFFF does not turn into -1.
TEST(RunError, ExitStatusTexts) {
  struct Case {
    std::uint32_t code;
    const char* expected;
  } cases[] = {
      {1, "exit status 1"},
      {65535, "exit status 65535"},
      {65536, "exit status 0x10000"},
      {0xC0000005, "exit status 0xc0000005"},
      {0xFFFFFFFF, "exit status 0xffffffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(exitStatusText(c.code), c.expected);
  EXPECT_EQ(startError("C:\\w\\cmd.exe", "invalid argument").text(), "start C:\\w\\cmd.exe: invalid argument");
}

TEST(RunError, CaptureCutKeepsWhatFitsAndCountsTheRest) {
  CaptureBuffer capture(16);
  capture.append("0123456789", 10);
  capture.append("abcdefghij", 10);
  // The second append had room for 6 of its 10 bytes, so nothing of this one is kept, yet it still
  // counts: 10 + 10 + 3 = 23.
  capture.append("xyz", 3);
  EXPECT_TRUE(capture.cut());
  // Reaching the limit is a cut, not an overflow; the two states are told apart.
  EXPECT_FALSE(capture.overflowed());
  EXPECT_EQ(capture.bytesRead(), 23u);
  const std::string kept = capture.take();
  EXPECT_EQ(kept, "0123456789abcdef");
  // Room for the log line around it, so that it is built in place.
  EXPECT_GE(kept.capacity(), kept.size() + captureLineRoom);

  struct Case {
    Status wait, read;
    const char* expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "output too large, cut at 16 bytes: read 23 bytes, kept 16"},
      {Error("exit status 1"), std::nullopt, "exit status 1; output too large, cut at 16 bytes: read 23 bytes, kept 16"},
  };
  // The text was already taken, but the cut and the byte count must outlive that. A failed wait
  // comes first in the message, with the cut after it.
  for (const Case& c : cases) EXPECT_EQ(finishedRunError(c.wait, c.read, capture), Error(c.expected));

  CaptureBuffer fits;
  std::string many;
  for (int i = 0; i < 100000; ++i) many += static_cast<char>('a' + i % 26);
  // The last piece is short: 128 pieces of 777 make 99456 bytes, which leaves 544.
  for (std::size_t at = 0; at < many.size(); at += 777) fits.append(many.data() + at, std::min<std::size_t>(777, many.size() - at));
  EXPECT_EQ(fits.take(), many);
  EXPECT_FALSE(fits.overflowed());
  EXPECT_EQ(finishedRunError(std::nullopt, Error("read: x"), fits), Error("read: x"));
  // When both fail, the exit status wins and the read error is dropped.
  EXPECT_EQ(finishedRunError(Error("exit status 2"), Error("read: x"), fits), Error("exit status 2"));
  EXPECT_EQ(finishedRunError(std::nullopt, std::nullopt, fits), std::nullopt);
}

// The limit is a count of bytes kept, not a point past which output is cut:
// output of exactly the limit is whole, one byte more is a cut. Read as the
// backends read a pipe: room is asked for before every read, a read with no
// room goes elsewhere and is discarded, and a Windows pipe may give
// successful reads of nothing before its end.
TEST(RunError, CaptureIsCutOnlyByABytePastTheLimit) {
  struct Case {
    std::size_t output, readSize;
    bool emptyReads;
    const char* expected;  // the run error, or null
  } cases[] = {
      {15, 4, false, nullptr},
      {16, 4, false, nullptr},
      {16, 16, false, nullptr},
      {16, 5, true, nullptr},
      {17, 4, false, "output too large, cut at 16 bytes: read 17 bytes, kept 16"},
      {17, 17, true, "output too large, cut at 16 bytes: read 17 bytes, kept 16"},
      {40, 7, false, "output too large, cut at 16 bytes: read 40 bytes, kept 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.output << " bytes read " << c.readSize << " at a time"
                                    << (c.emptyReads ? ", with empty reads" : ""));
    std::string output;
    for (std::size_t i = 0; i < c.output; ++i) output += static_cast<char>('a' + i % 26);
    CaptureBuffer capture(16);
    std::size_t at = 0;
    char elsewhere[64];
    // One read: room asked for first, as the reader does before it learns
    // whether anything more comes.
    auto read = [&](std::size_t most) {
      // Asking for room when the buffer is exactly full must not by itself mark a cut, since the
      // output may end there.
      std::span<char> room = capture.room();
      // A read of zero bytes passes even at the end, so it succeeds with nothing instead of ending
      // the loop.
      if (at == output.size() && most > 0) return false;  // the end
      const std::size_t n = std::min({most, output.size() - at, room.empty() ? sizeof elsewhere : room.size()});
      std::copy_n(output.data() + at, n, room.empty() ? elsewhere : room.data());
      at += n;
      if (room.empty()) {
        // With 16 bytes read and empty reads on, this discards 0 bytes, which must not count as a
        // cut. With 17 it discards one, which must.
        capture.discard(n);
      } else {
        capture.commit(n);
      }
      return true;
    };
    while (read(c.readSize)) {
      if (c.emptyReads) read(0);
    }
    EXPECT_EQ(capture.bytesRead(), c.output);
    EXPECT_EQ(capture.take(), output.substr(0, 16));
    EXPECT_FALSE(capture.overflowed());
    EXPECT_EQ(capture.cut(), c.expected != nullptr);
    EXPECT_EQ(finishedRunError(std::nullopt, std::nullopt, capture),
              c.expected ? Status(Error(c.expected)) : std::nullopt);
  }
}

}  // namespace
}  // namespace orbilet
