/*
 * Turns the bytes of a TZif file into a zone that does not change once built. parseTzFile moves
 * forward through one ByteReader: header, data block, closing rule, passing over the block of
 * 32-bit times when the version says that one of 64-bit times follows. The changes that really
 * alter the offset go into TzifZone, which finds a period by binary search and leaves instants
 * past its table to the rule.
 */
#include "schedule/tz_file.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "schedule/tz_rule.h"

namespace orbilet {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

// times_ and offsets_ are parallel: same length, entry i of one belonging to entry i of the other.
// Nothing is modified after construction, so periodAt needs no lock of its own.
class TzifZone final : public TimeZone {
 public:
  TzifZone(std::vector<sys_seconds> times, std::vector<seconds> offsets, seconds initial, ZonePtr rule,
           std::string name)
      : times_(std::move(times)),
        offsets_(std::move(offsets)),
        initial_(initial),
        rule_(std::move(rule)),
        name_(std::move(name)) {}

  ZonePeriod periodAt(sys_seconds at) const override {
    const std::size_t n = times_.size();
    // i counts the changes at or before `at`, so the instant of a change belongs to the period it
    // starts. With changes at 100 and 200, `at` = 100 gives i = 1 and the period [100, 200).
    const std::size_t i = static_cast<std::size_t>(std::upper_bound(times_.begin(), times_.end(), at) - times_.begin());
    if (i == 0) {
      if (n == 0 && rule_) return rule_->periodAt(at);
      return ZonePeriod{initial_, sys_seconds::min(), n == 0 ? sys_seconds::max() : times_[0]};
    }
    if (i < n) return ZonePeriod{offsets_[i - 1], times_[i - 1], times_[i]};
    if (!rule_) return ZonePeriod{offsets_[n - 1], times_[n - 1], sys_seconds::max()};
    ZonePeriod period = rule_->periodAt(at);
    // The rule knows nothing of the table, so its period may reach back past the last listed
    // change, where the table's offsets hold; its begin is cut off there.
    period.begin = std::max(period.begin, times_[n - 1]);
    return period;
  }
  std::string name() const override { return name_; }

 private:
  std::vector<sys_seconds> times_;  // changes of offset, ascending
  std::vector<seconds> offsets_;    // the offset from each change on
  seconds initial_;                 // before the first change
  ZonePtr rule_;                    // past the last change, if any
  std::string name_;
};

class ByteReader {
 public:
  ByteReader(std::string_view bytes, std::size_t pos) : bytes_(bytes), pos_(pos) {}
  // The subtraction cannot wrap while pos_ stays within the bytes. The reads and skip() check
  // nothing themselves, so a caller asks has() for the whole stretch first.
  bool has(std::uint64_t n) const { return n <= bytes_.size() - pos_; }
  std::uint8_t u8() { return static_cast<std::uint8_t>(bytes_[pos_++]); }
  // Big-endian, whatever the machine: bytes 00 00 0E 10 give 3600.
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
    return v;
  }
  std::int64_t i64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | u8();
    return static_cast<std::int64_t>(v);
  }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::size_t pos() const { return pos_; }
  void skip(std::uint64_t n) { pos_ += static_cast<std::size_t>(n); }

 private:
  std::string_view bytes_;
  std::size_t pos_;
};

struct TzifHeader {
  char version = 0;
  std::uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

std::optional<TzifHeader> readHeader(ByteReader& in) {
  // 4 bytes of magic, 1 of version, 15 reserved and six 4-byte counts make 44.
  if (!in.has(44)) return std::nullopt;
  TzifHeader h;
  const char magic[4] = {static_cast<char>(in.u8()), static_cast<char>(in.u8()), static_cast<char>(in.u8()),
                         static_cast<char>(in.u8())};
  if (std::string_view(magic, 4) != "TZif") return std::nullopt;
  h.version = static_cast<char>(in.u8());
  in.skip(15);
  h.isutcnt = in.u32();
  h.isstdcnt = in.u32();
  h.leapcnt = in.u32();
  h.timecnt = in.u32();
  h.typecnt = in.u32();
  h.charcnt = in.u32();
  return h;
}

// Computed in 64 bits so that large 32-bit counts cannot wrap and pass has(). Two changes, two
// types and 8 abbreviation bytes with 4-byte times take 2*5 + 2*6 + 8 = 30 bytes.
std::uint64_t blockSize(const TzifHeader& h, std::uint64_t timeSize) {
  return std::uint64_t{h.timecnt} * (timeSize + 1) + std::uint64_t{h.typecnt} * 6 + h.charcnt +
         std::uint64_t{h.leapcnt} * (timeSize + 4) + h.isstdcnt + h.isutcnt;
}

// The rule string between two LFs that ends a file of version 2 or later,
// for instants past the last listed change; none when it is empty. The
// abbreviations it names are added to `name`: they tell a reader which zone
// this is. False when the rule is missing or malformed.
bool readFooter(std::string_view rest, ZonePtr& rule, std::string& name) {
  if (rest.size() < 2 || rest[0] != '\n') return false;
  const std::size_t close = rest.find('\n', 1);
  if (close == std::string_view::npos) return false;
  const std::string_view footer = rest.substr(1, close - 1);
  if (footer.empty()) return true;
  Expected<ZonePtr> zone = parseZoneRule(footer);
  if (!zone) return false;
  rule = *zone;
  name += " (" + rule->name() + ")";
  return true;
}

}  // namespace

Expected<ZonePtr> parseTzFile(std::string_view bytes, std::string name) {
  const Error bad("bad time zone file " + name);
  ByteReader in(bytes, 0);
  auto header = readHeader(in);
  if (!header) return bad;
  std::uint64_t timeSize = 4;
  if (header->version >= '2') {
    if (!in.has(blockSize(*header, 4))) return bad;
    in.skip(blockSize(*header, 4));
    header = readHeader(in);
    if (!header) return bad;
    timeSize = 8;
  }
  const TzifHeader& h = *header;
  // The block must be wholly present before the vectors below are sized, so a huge count is
  // refused instead of allocated. A type index is one byte, hence at most 256 types.
  if (h.typecnt == 0 || h.typecnt > 256 || h.charcnt == 0 || (h.isutcnt != 0 && h.isutcnt != h.typecnt) ||
      (h.isstdcnt != 0 && h.isstdcnt != h.typecnt) || !in.has(blockSize(h, timeSize))) {
    return bad;
  }
  std::vector<sys_seconds> rawTimes(h.timecnt);
  for (auto& t : rawTimes) t = sys_seconds(seconds(timeSize == 8 ? in.i64() : in.i32()));
  std::vector<std::uint8_t> rawTypes(h.timecnt);
  for (auto& t : rawTypes) {
    t = in.u8();
    if (t >= h.typecnt) return bad;
  }
  std::vector<seconds> typeOffsets(h.typecnt);
  for (auto& o : typeOffsets) {
    const std::int32_t utoff = in.i32();
    // From one second short of 25 hours behind universal time to one second short of 26 hours
    // ahead.
    if (utoff < -89999 || utoff > 93599) return bad;
    o = seconds(utoff);
    in.skip(2);
  }
  in.skip(h.charcnt + std::uint64_t{h.leapcnt} * (timeSize + 4) + h.isstdcnt + h.isutcnt);
  // The binary search in periodAt relies on strictly ascending times.
  for (std::size_t i = 1; i < rawTimes.size(); ++i) {
    if (rawTimes[i] <= rawTimes[i - 1]) return bad;
  }

  // Only changes of offset make periods.
  const seconds initial = typeOffsets[0];
  std::vector<sys_seconds> times;
  std::vector<seconds> offsets;
  // With an initial offset of 3600, changes to 7200, 7200 and 3600 keep the first and third; the
  // second alters no offset.
  seconds current = initial;
  for (std::size_t i = 0; i < rawTimes.size(); ++i) {
    const seconds next = typeOffsets[rawTypes[i]];
    if (next == current) continue;
    times.push_back(rawTimes[i]);
    offsets.push_back(next);
    current = next;
  }

  ZonePtr rule;
  if (timeSize == 8 && !readFooter(bytes.substr(in.pos()), rule, name)) return bad;
  return ZonePtr(
      std::make_shared<TzifZone>(std::move(times), std::move(offsets), initial, std::move(rule), std::move(name)));
}

}  // namespace orbilet
