#include "launch/output_text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/utf.h"
#include "launch/capture_buffer.h"

namespace orbilet {
namespace {

// A capture as the buffer leaves it: room in front, the bytes, a spare byte.
HeadroomText captured(const std::string& bytes) {
  std::string buffer;
  buffer.reserve(captureHeadroom + bytes.size() + 1);
  buffer.resize(captureHeadroom);
  buffer += bytes;
  return HeadroomText(std::move(buffer), captureHeadroom);
}

// A few characters of code page 437's upper half, from its published table.
std::optional<std::u16string> decode437(std::string_view piece) {
  static const std::map<unsigned char, char16_t> upper = {
      {0x81, u'\u00FC'}, {0x82, u'\u00E9'}, {0x84, u'\u00E4'}, {0x94, u'\u00F6'},
      {0xC3, u'\u251C'}, {0xA9, u'\u2310'}, {0xE1, u'\u00DF'}, {0xC4, u'\u2500'},
  };
  std::u16string out;
  for (char c : piece) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += static_cast<char16_t>(byte);
    } else {
      auto found = upper.find(byte);
      out += found == upper.end() ? u'?' : found->second;
    }
  }
  return out;
}

// Code page 932 for a few characters: a byte from 0x81 to 0x9F or 0xE0 to
// 0xFC leads a character of two bytes. A lead byte with nothing after it in
// its piece becomes U+FFFD, as a character cut in two would.
struct Decoder932 {
  std::vector<std::string> pieces;
  std::optional<std::u16string> operator()(std::string_view piece) {
    static const std::map<std::string, char16_t> pairs = {{"\x93\xFA", u'\u65E5'},
                                                          {"\x96\x7B", u'\u672C'},
                                                          {"\x8C\xEA", u'\u8A9E'},
                                                          {"\xE0\x40", u'\u6F3E'}};
    pieces.emplace_back(piece);
    std::u16string out;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const auto byte = static_cast<unsigned char>(piece[i]);
      if (byte < 0x80) {
        out += static_cast<char16_t>(byte);
      } else if ((byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC)) {
        if (i + 1 == piece.size()) {
          out += u'\uFFFD';
          break;
        }
        auto found = pairs.find(std::string(piece.substr(i, 2)));
        out += found == pairs.end() ? u'?' : found->second;
        ++i;
      } else {
        out += u'?';
      }
    }
    return out;
  }
};

TEST(OutputText, ValidUtf8) {
  struct Case {
    std::string bytes;
    bool endCut;
    bool valid;
  } cases[] = {
      {"", false, true},
      {"plain text\r\n", false, true},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", false, true},
      {"caf\x82", false, false},
      {"\x82", true, false},
      {"\xC0\xAF", false, false},          // overlong '/'
      {"\xC1\xBF", false, false},          // overlong
      {"\xE0\x80\xAF", false, false},      // overlong, three bytes
      {"\xE0\xA0\x80", false, true},       // U+0800
      {"\xED\x9F\xBF", false, true},       // U+D7FF
      {"\xED\xA0\x80", false, false},      // a surrogate
      {"\xF0\x8F\xBF\xBF", false, false},  // overlong, four bytes
      {"\xF4\x8F\xBF\xBF", false, true},   // U+10FFFF
      {"\xF4\x90\x80\x80", false, false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", false, false},
      {"\xFF", false, false},
      {"\xC3\xA9\xC3", false, false},  // a sequence stops at the end
      {"\xC3\xA9\xC3", true, true},    // ... where the capture was cut
      {"ab\xE6\x97", true, true},
      {"ab\xF0\x9F\x98", true, true},
      {"ab\xE6\x97x", true, false},  // stops before the end
      {"ab\xE0\x80", true, false},   // no valid character begins so
      {"ab\xED\xA0", true, false},
      {"ab\xC0", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidUtf8(c.bytes, c.endCut), c.valid) << testing::PrintToString(c.bytes);
}

TEST(OutputText, PiecesEndAtLineEnds) {
  struct Case {
    std::string bytes;
    std::size_t from;
    std::size_t size;
    std::size_t end;
  } cases[] = {
      {"", 0, 4, 0},
      {"abc", 0, 4, 3},              // the rest fits
      {"ab\ncd\nef\ngh", 0, 7, 6},   // after the last line feed within 7
      {"ab\ncd\nef\ngh", 6, 3, 9},   // the line feed is the last byte within
      {"ab\ncd\nef\ngh", 6, 5, 11},  // the rest fits
      {"abcdefgh\nij", 0, 4, 9},     // none within: the first one after
      {"abcdefghij", 0, 4, 10},      // none at all
      {"\n\n\n\n", 1, 2, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pieceEnd(c.bytes, c.from, c.size), c.end) << testing::PrintToString(c.bytes) << " from " << c.from;
}

TEST(OutputText, DecodesTheCodePageIntoUtf8) {
  struct Case {
    unsigned codePage;
    std::string bytes;
    bool cut;
    std::string expected;
  } cases[] = {
      {437,
       "caf\x82 \x81"
       "ber\r\n",
       false,
       "caf\xC3\xA9 \xC3\xBC"
       "ber\r\n"},
      {437, "\xC4\xC4\r\n", false, "\xE2\x94\x80\xE2\x94\x80\r\n"},
      // Valid UTF-8, as after `chcp 65001`: kept.
      {437, "caf\xC3\xA9\r\n", false, "caf\xC3\xA9\r\n"},
      // Code page 65001: kept, even where it is not valid.
      {65001, "caf\x82\r\n", false, "caf\x82\r\n"},
      // A sequence cut short at the end is UTF-8 only where the capture was cut.
      {437, "caf\xC3\xA9 \xC3", true, "caf\xC3\xA9 \xC3"},
      {437, "caf\xC3\xA9 \xC3", false, "caf\xE2\x94\x9C\xE2\x8C\x90 \xE2\x94\x9C"},
      {437, "", false, ""},
  };
  for (const Case& c : cases) {
    HeadroomText out = outputToUtf8(captured(c.bytes), c.codePage, c.cut, decode437);
    EXPECT_EQ(out.text(), c.expected) << c.codePage << " " << testing::PrintToString(c.bytes);
  }
}

// Plain ASCII and UTF-8 stay where the capture put them: 64 MiB of output is
// not copied to be logged.
TEST(OutputText, KeepsUtf8InPlace) {
  for (const std::string bytes : {"plain\r\n", "caf\xC3\xA9\r\n"}) {
    HeadroomText in = captured(bytes);
    const char* at = in.text().data();
    int calls = 0;
    HeadroomText out = outputToUtf8(std::move(in), 437, false, [&](std::string_view piece) {
      ++calls;
      return decode437(piece);
    });
    EXPECT_EQ(out.text().data(), at);
    EXPECT_EQ(calls, 0);
  }
}

// The converted output has the capture's room in front, so that the log line
// is built around it without moving it again.
TEST(OutputText, LeavesRoomForTheLogLine) {
  HeadroomText out = outputToUtf8(captured("caf\x82\r\n"), 437, false, decode437);
  const char* at = out.text().data();
  const std::string command(65535, 'x');
  out.prepend({"2026/12/16 10:00:00 ", "Output for ", command, ": "});
  EXPECT_EQ(out.text().data() + 20 + 11 + command.size() + 2, at);
  EXPECT_TRUE(out.text().ends_with(": caf\xC3\xA9\r\n"));
}

// Two-byte characters on every side of every piece size: each piece the
// decoder gets ends at a line end or at the end of the output, so no
// character is split, and the text comes out whole.
TEST(OutputText, NeverSplitsACharacterOfAMultiByteCodePage) {
  std::string bytes, expected;
  const std::string lines[][2] = {
      {"\x93\xFA\x96\x7B\r\n", "\xE6\x97\xA5\xE6\x9C\xAC\r\n"},
      {"a\x8C\xEA\x93\xFA\r\n", "a\xE8\xAA\x9E\xE6\x97\xA5\r\n"},
      {"\xE0\x40\x96\x7B\x96\x7B\x96\x7B\r\n", "\xE6\xBC\xBE\xE6\x9C\xAC\xE6\x9C\xAC\xE6\x9C\xAC\r\n"},
      {"\n", "\n"},
      {"xy\x93\xFA", "xy\xE6\x97\xA5"},
  };
  for (const auto& line : lines) {
    bytes += line[0];
    expected += line[1];
  }
  for (std::size_t pieceSize = 1; pieceSize <= bytes.size() + 1; ++pieceSize) {
    Decoder932 decoder;
    HeadroomText out = outputToUtf8(
        captured(bytes), 932, false, [&](std::string_view piece) { return decoder(piece); }, pieceSize);
    EXPECT_EQ(out.text(), expected) << "pieces of " << pieceSize;
    std::string joined;
    for (std::size_t i = 0; i < decoder.pieces.size(); ++i) {
      const std::string& piece = decoder.pieces[i];
      joined += piece;
      // Each piece is decoded twice: once to size the result, once into it.
      const bool last = joined.size() == bytes.size() || joined.size() == 2 * bytes.size();
      EXPECT_TRUE(last || piece.ends_with('\n')) << "pieces of " << pieceSize << ": " << testing::PrintToString(piece);
    }
  }
}

TEST(OutputText, KeepsTheBytesWhenTheDecoderFails) {
  int calls = 0;
  HeadroomText out = outputToUtf8(
      captured("a\x82\nb\x82\n"), 12345, false,
      [&](std::string_view piece) -> std::optional<std::u16string> {
        if (++calls == 2) return std::nullopt;
        return decode437(piece);
      },
      2);
  EXPECT_EQ(out.text(), "a\x82\nb\x82\n");
}

}  // namespace
}  // namespace orbilet
