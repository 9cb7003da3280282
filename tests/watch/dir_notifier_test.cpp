/*
 * Tests the decoders of raw change records and the queues that pass events from a sender to a
 * taker, using neither a real directory nor a system watch. Small builders make record bytes,
 * well-formed or deliberately wrong, and tables of cases run them through decodeChangeBatch,
 * completeRead and decodeInotifyBuffer. Events are compared as short strings such as "Created a",
 * so order, name and kind are checked together. The queue tests put a blocking call on a second
 * thread, see that it is still waiting after a short pause, and then do what should release it.
 */
#include "watch/dir_notifier.h"
#include "watch/change_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/watch/watched_directory.h"

namespace orbilet {
namespace {

using Bytes = std::vector<std::byte>;

// "Error: " is what describeEvent puts before an error's text. The two walk messages are spelled
// out, so rewording either one fails these tests, while overflowFailure takes its text from
// overflowError() and follows a change of wording.
const std::string walkFailure =
    "Error: Windows system assumed buffer larger than it is, events have likely been missed";
const std::string inotifyWalkFailure =
    "Error: Linux gave a change record longer than the buffer it was read into, events have likely been missed";
const std::string overflowFailure = "Error: " + overflowError().text();

std::string describe(const NotifierEvent& event) { return testing_support::describeEvent(event); }

// The strings hold a notice's kinds and name or an error's text, but not the error's kind, which
// OverflowIsToldApart therefore checks by itself.
std::vector<std::string> describeAll(const std::vector<NotifierEvent>& events) {
  std::vector<std::string> out;
  for (const NotifierEvent& event : events) out.push_back(describe(event));
  return out;
}

// Low byte first, whatever the machine's byte order: 400 (0x190) gives 90 01 00 00.
void putLe32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>(value >> (8 * i)));
}

// One FILE_NOTIFY_INFORMATION record exactly as given, fields and all.
Bytes rawRecord(std::uint32_t next, std::uint32_t action, std::uint32_t nameLength, const std::u16string& name) {
  // The length field is written as given and not compared with `name`, so a case can claim 100
  // bytes for a name of 4. No padding is added here.
  Bytes out;
  putLe32(out, next);
  putLe32(out, action);
  putLe32(out, nameLength);
  for (char16_t unit : name) {
    out.push_back(static_cast<std::byte>(unit & 0xFF));
    out.push_back(static_cast<std::byte>(unit >> 8));
  }
  return out;
}

struct Change {
  std::uint32_t action;
  std::u16string name;
};

// A well-formed batch as the system writes it: records aligned to four
// bytes, each offset leading to the next, the last offset 0.
Bytes batchOf(const std::vector<Change>& changes) {
  Bytes out;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    std::uint32_t length = static_cast<std::uint32_t>(changes[i].name.size() * 2);
    // The offset counts from the start of this record and is rounded up to four: "a" takes 2
    // bytes, and 12 + 2 + 3 = 17 becomes 16. The resize below fills the gap from 14 to 16 with
    // zeros. The last record stays unpadded.
    std::uint32_t next = i + 1 == changes.size() ? 0 : (12 + length + 3) / 4 * 4;
    Bytes record = rawRecord(next, changes[i].action, length, changes[i].name);
    if (next != 0) record.resize(next);
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Action codes 6 and 0 give no event, so the seven records of the first case give five. A bad
// offset is found after its own record was decoded, so those cases expect "Created a" before the
// error, while a bad name length loses the record itself. In the one-byte case the batch has 16
// bytes, 4 are left after the header, and the claimed 5 is refused.
TEST(ChangeBatch, DecodesRecordsAndChecksEveryBound) {
  struct Case {
    const char* what;
    Bytes batch;
    std::string path;
    std::vector<std::string> events;
  } cases[] = {
      {"each action code",
       batchOf({{1, u"a"}, {2, u"b"}, {3, u"orbilet.ini"}, {4, u"old"}, {5, u"new"}, {6, u"x"}, {0, u"y"}}),
       ".",
       {"Created a", "Removed b", "Modified orbilet.ini", "MovedAway old", "Created new"}},
      {"rename: old name, then new name",
       batchOf({{4, u"tasks.tmp"}, {5, u"orbilet.ini"}}),
       ".",
       {"MovedAway tasks.tmp", "Created orbilet.ini"}},
      {"letter case kept", batchOf({{3, u"Orbilet.INI"}}), ".", {"Modified Orbilet.INI"}},
      {"other path joined", batchOf({{1, u"a.txt"}}), "C:\\work", {"Created C:\\work\\a.txt"}},
      {"path ending in a separator", batchOf({{1, u"a.txt"}}), "C:\\work\\", {"Created C:\\work\\a.txt"}},
      {"UTF-16 to UTF-8",
       batchOf({{1, u"\u00e9t\u00e9 \u3000\U0001F600"}}),
       ".",
       {"Created \xC3\xA9t\xC3\xA9 \xE3\x80\x80\xF0\x9F\x98\x80"}},
      {"unpaired surrogates",
       batchOf({{1, std::u16string{0xD800, u'x', 0xDC00}}}),
       ".",
       {"Created \xEF\xBF\xBDx\xEF\xBF\xBD"}},
      {"padding after the last record", join({batchOf({{3, u"a"}}), Bytes(6)}), ".", {"Modified a"}},
      {"empty batch: overflow", {}, ".", {overflowFailure}},
      {"header cut short", Bytes(11), ".", {walkFailure}},
      {"name reaches past the end", rawRecord(0, 1, 100, u"ab"), ".", {walkFailure}},
      {"name one byte past the end", rawRecord(0, 1, 5, u"ab"), ".", {walkFailure}},
      {"offset to the very end", rawRecord(16, 1, 2, u"a\0"), ".", {"Created a", walkFailure}},
      {"offset past the end", rawRecord(400, 1, 2, u"a"), ".", {"Created a", walkFailure}},
      {"offset that would wrap", rawRecord(0xFFFFFFF0u, 1, 2, u"a"), ".", {"Created a", walkFailure}},
      {"next header cut short", join({rawRecord(16, 1, 2, u"a\0"), Bytes(8)}), ".", {"Created a", walkFailure}},
      {"next name past the end",
       join({rawRecord(16, 1, 2, u"a\0"), rawRecord(0, 2, 0x7FFFFFFF, u"b")}),
       ".",
       {"Created a", walkFailure}},
      {"hostile name length", rawRecord(0, 1, 0xFFFFFFFFu, u"ab"), ".", {walkFailure}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describeAll(decodeChangeBatch(c.batch, c.path)), c.events) << c.what;
  }
}

TEST(ChangeBatch, CompletedReads) {
  // A converter of the test's own keeps the text expected for code 6 independent of the system.
  // Codes with their own branch in completeRead do not reach it.
  auto systemError = [](std::uint32_t code) {
    return Error("GetQueuedCompletionStatus: error " + std::to_string(code));
  };
  Bytes batch = batchOf({{3, u"orbilet.ini"}});
  struct Case {
    std::optional<std::uint32_t> failure;
    Bytes batch;
    ReadCompletion::Next next;
    std::vector<std::string> events;
  } cases[] = {
      {std::nullopt, batch, ReadCompletion::readAgain, {"Modified orbilet.ini"}},
      {std::nullopt, {}, ReadCompletion::readAgain, {overflowFailure}},
      {995, {}, ReadCompletion::nothing, {}},
      {5, {}, ReadCompletion::stopWatching, {"Removed ."}},
      {1022, {}, ReadCompletion::readAgain, {overflowFailure}},
      {234, {}, ReadCompletion::readAgain, {overflowFailure}},
      {6, {}, ReadCompletion::readAgain, {"Error: GetQueuedCompletionStatus: error 6"}},
  };
  for (const Case& c : cases) {
    ReadCompletion completion = completeRead(c.failure, c.batch, ".", systemError);
    // A read that succeeded shows up as code 0 in a failure message.
    EXPECT_EQ(completion.next, c.next) << c.failure.value_or(0);
    EXPECT_EQ(describeAll(completion.events), c.events) << c.failure.value_or(0);
  }
}

TEST(ChangeBatch, OverflowIsToldApart) {
  // The walk errors stay general although their texts also speak of missed events, so a check for
  // changesLost matches an overflow and not a malformed buffer.
  EXPECT_EQ(overflowError().kind(), ErrorKind::changesLost);
  EXPECT_EQ(batchWalkError().kind(), ErrorKind::general);
  EXPECT_EQ(inotifyWalkError().kind(), ErrorKind::general);
  // The kind, not the text, tells lost changes.
  EXPECT_EQ(Error(overflowError().text()).kind(), ErrorKind::general);
}

// One inotify record in the machine's byte order, its name padded with NULs.
Bytes inotifyRecord(std::int32_t watch, std::uint32_t mask, const std::string& name = "", std::uint32_t padded = 0) {
  // Room for the name and at least one NUL, rounded up to 16: "a" gives (1 + 1 + 15) / 16 * 16 =
  // 16, and a name of 16 characters gives 32. `padded` can only raise this, and a record without a
  // name has length 0.
  std::uint32_t length = name.empty() ? 0 : std::max<std::uint32_t>(padded, (name.size() + 1 + 15) / 16 * 16);
  // The bytes start as zeros, so the NUL padding after the name needs no writing.
  Bytes out(16 + length);
  std::uint32_t cookie = 0;
  std::memcpy(out.data(), &watch, 4);
  std::memcpy(out.data() + 4, &mask, 4);
  std::memcpy(out.data() + 8, &cookie, 4);
  std::memcpy(out.data() + 12, &length, 4);
  std::memcpy(out.data() + 16, name.data(), name.size());
  return out;
}

TEST(InotifyBuffer, DecodesEventsAndTheLossOfTheDirectory) {
  namespace m = inotifymask;
  // This lookup goes on knowing watch 1 after its directory is deleted, so the "late" record in
  // that case is dropped by the decoder's own memory of ended watches. It does not know -1, so the
  // overflow record must be recognised before any lookup.
  auto paths = [](int watch) -> std::optional<std::string> {
    if (watch == 1) return ".";
    if (watch == 2) return "/srv/jobs";
    return std::nullopt;
  };
  struct Case {
    const char* what;
    Bytes buffer;
    std::vector<std::string> events;
    std::vector<int> ended;
  } cases[] = {
      {"each kind",
       join({inotifyRecord(1, m::create, "a"), inotifyRecord(1, m::movedTo, "orbilet.ini"),
             inotifyRecord(1, m::deleted, "b"), inotifyRecord(1, m::closeWrite, "orbilet.ini"),
             inotifyRecord(1, m::movedFrom, "old"), inotifyRecord(1, m::create | m::isDir, "sub")}),
       {"Created a", "Created orbilet.ini", "Removed b", "Modified orbilet.ini", "MovedAway old", "Created sub"},
       {}},
      {"rename inside",
       join({inotifyRecord(1, m::movedFrom, "x.tmp"), inotifyRecord(1, m::movedTo, "orbilet.ini")}),
       {"MovedAway x.tmp", "Created orbilet.ini"},
       {}},
      {"a bare write is told on close only", inotifyRecord(1, m::modify, "orbilet.ini"), {}, {}},
      {"other path joined", inotifyRecord(2, m::create, "Orbilet.ini", 32), {"Created /srv/jobs/Orbilet.ini"}, {}},
      {"unknown watch dropped", inotifyRecord(7, m::create, "a"), {}, {}},
      {"overflow",
       join({inotifyRecord(1, m::create, "a"), inotifyRecord(-1, m::queueOverflow)}),
       {"Created a", overflowFailure},
       {}},
      {"directory deleted: one notice, then nothing",
       join({inotifyRecord(1, m::deleteSelf), inotifyRecord(1, m::ignored), inotifyRecord(1, m::create, "late"),
             inotifyRecord(2, m::create, "other")}),
       {"Removed .", "Created /srv/jobs/other"},
       {1}},
      {"watch ended by the system", inotifyRecord(2, m::ignored), {"Removed /srv/jobs"}, {2}},
      {"file system unmounted", join({inotifyRecord(1, m::unmount), inotifyRecord(1, m::ignored)}), {"Removed ."}, {1}},
      {"header cut short", join({inotifyRecord(1, m::create, "a"), Bytes(10)}), {"Created a", inotifyWalkFailure}, {}},
      {"name past the end",
       [] {
         // The length field still says 16, but after the cut to 20 bytes just 4 follow the header,
         // so the record is refused.
         Bytes b = inotifyRecord(1, m::create, "abc");
         b.resize(20);
         return b;
       }(),
       {inotifyWalkFailure},
       {}},
  };
  for (const Case& c : cases) {
    InotifyReports reports = decodeInotifyBuffer(c.buffer, paths);
    EXPECT_EQ(describeAll(reports.events), c.events) << c.what;
    EXPECT_EQ(reports.endedWatches, c.ended) << c.what;
  }
}

// `kinds` is a set of bits, and the cast sets the single bit of `kind`.
ChangeNotice notice(const std::string& name, ChangeKind kind = ChangeKind::modified) {
  return {name, static_cast<unsigned>(kind)};
}

// How long a call must stay unfinished to count as blocked. A slow machine can only make the other
// thread later still, so these waits do not fail merely because of load.
constexpr auto notYet = std::chrono::milliseconds(30);

TEST(NotifierQueues, NoticeQueueHoldsFiftyInOrder) {
  NotifierQueues queues;
  // All 50 must be accepted without a taker, or the test thread would block here.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(queues.putNotice(notice(std::to_string(i))));

  // A sender of a 51st notice waits until one is taken.
  auto late = std::async(std::launch::async, [&] { return queues.putNotice(notice("late")); });
  EXPECT_EQ(late.wait_for(notYet), std::future_status::timeout);
  // Taking the oldest notice frees the one place that the waiting sender needs, so late.get() can
  // return.
  EXPECT_EQ(describe(queues.take()), "Modified 0");
  EXPECT_TRUE(late.get());

  for (int i = 1; i < 50; ++i) EXPECT_EQ(describe(queues.take()), "Modified " + std::to_string(i));
  EXPECT_EQ(describe(queues.take()), "Modified late");
  // With a wait of zero, an open and empty queue gives no event at all, which differs from the
  // "Closed" event of a closed one.
  EXPECT_EQ(queues.takeWithin(std::chrono::milliseconds(0)), std::nullopt);
}

TEST(NotifierQueues, ErrorIsHandedOver) {
  // Declared before the future on purpose: the future is destroyed first and waits for its thread,
  // so the thread never uses a dead queue. The other queue tests keep the same order.
  NotifierQueues queues;
  // Unlike a notice with room in the queue, an error keeps its sender waiting until a taker has
  // received it.
  auto sent = std::async(std::launch::async, [&] { return queues.putError(Error("boom")); });
  EXPECT_EQ(sent.wait_for(notYet), std::future_status::timeout);
  EXPECT_EQ(describe(queues.take()), "Error: boom");
  EXPECT_TRUE(sent.get());
}

TEST(NotifierQueues, TakeWaitsForEitherQueue) {
  NotifierQueues queues;
  // std::launch::async is needed: a deferred call would not start, and wait_for would report
  // `deferred` instead of `timeout`.
  auto first = std::async(std::launch::async, [&] { return describe(queues.take()); });
  EXPECT_EQ(first.wait_for(notYet), std::future_status::timeout);
  queues.putNotice(notice("orbilet.ini"));
  EXPECT_EQ(first.get(), "Modified orbilet.ini");

  // Whether the take or the putError below comes first is left open; both orders must end with the
  // error handed over.
  auto second = std::async(std::launch::async, [&] { return describe(queues.take()); });
  EXPECT_TRUE(queues.putError(Error("later")));
  EXPECT_EQ(second.get(), "Error: later");
}

TEST(NotifierQueues, BatchKeepsItsOrder) {
  NotifierQueues queues;
  // An error sits between two notices to show that "b" does not overtake it, although notices and
  // errors are put by different calls.
  std::vector<NotifierEvent> batch = {NotifierEvent::ofNotice(notice("a", ChangeKind::created)),
                                      NotifierEvent::ofError(batchWalkError()),
                                      NotifierEvent::ofNotice(notice("b", ChangeKind::removed))};
  // Sent from a second thread, because the error in the middle blocks the sender until the takes
  // below reach it.
  auto sent = std::async(std::launch::async, [&] { return queues.putAll(batch); });
  EXPECT_EQ(describe(queues.take()), "Created a");
  EXPECT_EQ(describe(queues.take()), walkFailure);
  EXPECT_EQ(describe(queues.take()), "Removed b");
  EXPECT_TRUE(sent.get());
}

TEST(NotifierQueues, CloseReleasesEveryone) {
  NotifierQueues queues;
  auto taker = std::async(std::launch::async, [&] { return describe(queues.take()); });
  EXPECT_EQ(taker.wait_for(notYet), std::future_status::timeout);
  queues.close();
  EXPECT_EQ(taker.get(), "Closed");

  // Filled to its limit so that a further notice has to wait and close() has a blocked sender to
  // release.
  NotifierQueues full;
  for (int i = 0; i < 50; ++i) full.putNotice(notice("x"));
  auto blockedNotice = std::async(std::launch::async, [&] { return full.putNotice(notice("y")); });
  auto blockedError = std::async(std::launch::async, [&] { return full.putError(Error("e")); });
  EXPECT_EQ(blockedNotice.wait_for(notYet), std::future_status::timeout);
  full.close();
  EXPECT_FALSE(blockedNotice.get());
  // No pause checks that this sender was already waiting; whether it arrived before or after
  // close(), the answer must be false.
  EXPECT_FALSE(blockedError.get());
  EXPECT_FALSE(full.putNotice(notice("z")));
  EXPECT_FALSE(full.putError(Error("f")));
  // The 50 notices put earlier are not delivered after close(); a taker gets "Closed" at once, and
  // again on the next call.
  EXPECT_EQ(describe(full.take()), "Closed");
  EXPECT_EQ(describe(*full.takeWithin(std::chrono::milliseconds(0))), "Closed");
}

}  // namespace
}  // namespace orbilet
