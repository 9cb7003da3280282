#include "launch/capture_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>

#include "launch/run_result.h"

namespace orbilet {
namespace {

// Reads `output` into `capture` as the backends read a pipe: room is asked
// for before every read (before the reader learns whether anything more
// comes), a read with no room goes elsewhere and is discarded, and with
// `emptyReads` each read is followed by a successful read of nothing, as a
// Windows pipe may give.
void feed(CaptureBuffer& capture, std::string_view output, std::size_t readSize, bool emptyReads = false) {
  std::size_t at = 0;
  char elsewhere[64];
  auto read = [&](std::size_t most) {
    std::span<char> room = capture.room();
    if (at == output.size() && most > 0) return false;  // the end
    const std::size_t n = std::min({most, output.size() - at, room.empty() ? sizeof elsewhere : room.size()});
    std::copy_n(output.data() + at, n, room.empty() ? elsewhere : room.data());
    at += n;
    if (room.empty()) {
      capture.discard(n);
    } else {
      capture.commit(n);
    }
    return true;
  };
  while (read(readSize)) {
    if (emptyReads) read(0);
  }
}

std::string letters(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// The log line goes around the output where it lies: the longest start of a
// line into the room in front, the line end into the spare byte behind.
void expectLineBuiltInPlace(HeadroomText output) {
  const std::string text(output.text());
  const char* at = output.text().data();
  output.prepend({std::string(captureHeadroom - 1, 'h'), ":"});
  output.push_back('\n');
  EXPECT_EQ(output.text().data() + captureHeadroom, at);
  EXPECT_EQ(output.text().substr(captureHeadroom), text + "\n");
}

TEST(RunError, CaptureCutKeepsWhatFitsAndCountsTheRest) {
  CaptureBuffer capture(16);
  feed(capture, "0123456789abcdefghijxyz", 10);
  EXPECT_TRUE(capture.cut());
  EXPECT_FALSE(capture.overflowed());
  EXPECT_EQ(capture.bytesRead(), 23u);
  HeadroomText kept = capture.take();
  EXPECT_EQ(kept.text(), "0123456789abcdef");
  expectLineBuiltInPlace(std::move(kept));

  struct Case {
    Status wait, read;
    const char* expected;
  } cases[] = {
      {Status::success(), Status::success(), "output too large, cut at 16 bytes: read 23 bytes, kept 16"},
      {Error("exit status 1"), Status::success(),
       "exit status 1; output too large, cut at 16 bytes: read 23 bytes, kept 16"},
  };
  for (const Case& c : cases) EXPECT_EQ(finishedRunError(c.wait, c.read, capture), Error(c.expected));

  // Through the first steps of growth, the room in front kept.
  CaptureBuffer fits;
  const std::string many = letters(300000);
  feed(fits, many, 777);
  HeadroomText all = fits.take();
  EXPECT_EQ(all.text(), many);
  expectLineBuiltInPlace(std::move(all));
  EXPECT_FALSE(fits.overflowed());
  EXPECT_EQ(finishedRunError(Status::success(), Error("read: x"), fits), Error("read: x"));
  EXPECT_EQ(finishedRunError(Error("exit status 2"), Error("read: x"), fits), Error("exit status 2"));
  EXPECT_EQ(finishedRunError(Status::success(), Status::success(), fits), Status::success());

  CaptureBuffer nothing;
  feed(nothing, "", 10);
  EXPECT_TRUE(nothing.take().empty());
}

// The limit is a count of bytes kept, not a point past which output is cut:
// output of exactly the limit is whole, one byte more is a cut.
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
    const std::string output = letters(c.output);
    CaptureBuffer capture(16);
    feed(capture, output, c.readSize, c.emptyReads);
    EXPECT_EQ(capture.bytesRead(), c.output);
    EXPECT_EQ(capture.take().text(), output.substr(0, 16));
    EXPECT_FALSE(capture.overflowed());
    EXPECT_EQ(capture.cut(), c.expected != nullptr);
    EXPECT_EQ(finishedRunError(Status::success(), Status::success(), capture),
              c.expected ? Status(Error(c.expected)) : Status::success());
  }
}

}  // namespace
}  // namespace orbilet
