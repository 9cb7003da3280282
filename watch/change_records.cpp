/*
 * Turns the raw change records of Windows and Linux into NotifierEvents. Both decoders walk the
 * bytes record by record, check header and name against what is left before reading them, and join
 * each name to the watched path. A record that does not fit ends the walk with an error placed
 * after the events already gathered. completeRead stands before the Windows decoder and adds what
 * the caller should do next. Nothing is remembered between calls, so a caller must itself forget
 * the watches reported as ended.
 */
#include "watch/change_records.h"

#include <cstring>
#include <set>
#include <utility>

#include "base/utf.h"

namespace orbilet {
namespace {

// Built byte by byte, so neither alignment nor the machine's byte order matters: 10 00 00 00 gives
// 16. The caller makes sure that four bytes are there.
std::uint32_t readLe32(const std::byte* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// FILE_NOTIFY_INFORMATION: three 32-bit fields, then the name.
struct ChangeRecordLayout {
  static constexpr std::size_t nextEntryOffset = 0, action = 4, nameLength = 8, headerSize = 12;
};

// An unknown action gives nothing, and the walk then skips the notice but still follows the
// record's offset.
std::optional<ChangeKind> kindOfAction(std::uint32_t action) {
  switch (action) {
    case 1:
      return ChangeKind::created;  // added
    case 2:
      return ChangeKind::removed;  // removed
    case 3:
      return ChangeKind::modified;  // last-write time changed
    case 4:
      return ChangeKind::movedAway;  // renamed: old name
    case 5:
      return ChangeKind::created;  // renamed: new name
    default:
      return std::nullopt;
  }
}

// struct inotify_event: int wd, uint32_t mask, cookie, len; then the name.
struct InotifyRecordLayout {
  // The cookie at offset 8 is not read, so the two halves of a rename stay separate events.
  static constexpr std::size_t watch = 0, mask = 4, nameLength = 12, headerSize = 16;
};

}  // namespace

std::string joinWatchedName(const std::string& path, std::string_view name, char separator) {
  if (path == "." || path.empty()) return std::string(name);
  std::string joined = path;
  // A final slash counts as a separator even when `separator` is a backslash: "C:/work/" and
  // "a.txt" give "C:/work/a.txt".
  if (joined.back() != separator && joined.back() != '/') joined += separator;
  joined += name;
  return joined;
}

std::string utf16LeToUtf8(std::span<const std::byte> bytes) {
  // An odd last byte is dropped: 5 bytes give 2 units.
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] =
        static_cast<char16_t>(static_cast<unsigned>(bytes[2 * i]) | static_cast<unsigned>(bytes[2 * i + 1]) << 8);
  }
  return utf16ToUtf8(units);
}

std::vector<NotifierEvent> decodeChangeBatch(std::span<const std::byte> batch, const std::string& watchedPath) {
  using L = ChangeRecordLayout;
  std::vector<NotifierEvent> events;
  // Without this branch an empty batch would fail the header check and be reported as a walk
  // error.
  if (batch.empty()) {
    events.push_back(NotifierEvent::ofError(overflowError()));
    return events;
  }
  const std::size_t size = batch.size();
  std::size_t at = 0;
  for (;;) {
    // Every bound is checked against what is left, so no sum can wrap.
    if (size - at < L::headerSize) break;
    const std::byte* record = batch.data() + at;
    std::uint32_t next = readLe32(record + L::nextEntryOffset);
    std::uint32_t nameLength = readLe32(record + L::nameLength);
    // The header check above keeps this subtraction from wrapping, so it must come first.
    if (nameLength > size - at - L::headerSize) break;
    if (auto kind = kindOfAction(readLe32(record + L::action))) {
      std::string name = utf16LeToUtf8(batch.subspan(at + L::headerSize, nameLength));
      events.push_back(
          NotifierEvent::ofNotice({joinWatchedName(watchedPath, name, '\\'), static_cast<unsigned>(*kind)}));
    }
    if (next == 0) return events;
    // `next` is not 0 here and must be less than what is left, so `at` grows on every turn and
    // stays below `size`.
    if (next >= size - at) break;
    at += next;
  }
  events.push_back(NotifierEvent::ofError(batchWalkError()));
  return events;
}

ReadCompletion completeRead(std::optional<std::uint32_t> failure, std::span<const std::byte> batch,
                            const std::string& watchedPath,
                            const std::function<Error(std::uint32_t code)>& systemError) {
  using namespace windowserror;
  if (!failure) return {ReadCompletion::readAgain, decodeChangeBatch(batch, watchedPath)};
  switch (*failure) {
    case operationAborted:
      return {ReadCompletion::nothing, {}};
    case accessDenied:
      return {ReadCompletion::stopWatching,
              {NotifierEvent::ofNotice({watchedPath, static_cast<unsigned>(ChangeKind::removed)})}};
    case notifyEnumDir:
    case moreData:
      return {ReadCompletion::readAgain, {NotifierEvent::ofError(overflowError())}};
    default:
      return {ReadCompletion::readAgain, {NotifierEvent::ofError(systemError(*failure))}};
  }
}

InotifyReports decodeInotifyBuffer(std::span<const std::byte> buffer,
                                   const std::function<std::optional<std::string>(int watch)>& watchedPath) {
  using L = InotifyRecordLayout;
  namespace m = inotifymask;
  InotifyReports reports;
  std::set<int> ended;
  std::size_t at = 0;
  // An empty buffer gives empty reports, not an overflow as an empty Windows batch does.
  while (at < buffer.size()) {
    if (buffer.size() - at < L::headerSize) {
      reports.events.push_back(NotifierEvent::ofError(inotifyWalkError()));
      break;
    }
    const std::byte* record = buffer.data() + at;
    std::int32_t watch;
    std::uint32_t mask, nameLength;
    std::memcpy(&watch, record + L::watch, 4);
    std::memcpy(&mask, record + L::mask, 4);
    std::memcpy(&nameLength, record + L::nameLength, 4);
    if (nameLength > buffer.size() - at - L::headerSize) {
      reports.events.push_back(NotifierEvent::ofError(inotifyWalkError()));
      break;
    }
    const char* nameBytes = reinterpret_cast<const char*>(record + L::headerSize);
    // The search for the NUL stops at nameLength, so a name without one stays inside its record.
    std::string_view name(nameBytes, ::strnlen(nameBytes, nameLength));
    // Moved on before the branches below, since each `continue` would otherwise read the same
    // record forever.
    at += L::headerSize + nameLength;

    if (mask & m::queueOverflow) {
      reports.events.push_back(NotifierEvent::ofError(overflowError()));
      continue;
    }
    // Asked before the lookup, which may still know the watch: a deleteSelf followed by ignored
    // gives one notice.
    if (ended.count(watch)) continue;
    std::optional<std::string> path = watchedPath(watch);
    if (!path) continue;
    if (mask & (m::deleteSelf | m::unmount | m::ignored)) {
      ended.insert(watch);
      reports.endedWatches.push_back(watch);
      reports.events.push_back(NotifierEvent::ofNotice({*path, static_cast<unsigned>(ChangeKind::removed)}));
      continue;
    }
    // The first match wins. Bits such as isDir are not looked at, and modify alone leaves `kind`
    // empty, so nothing is reported.
    std::optional<ChangeKind> kind;
    if (mask & (m::create | m::movedTo)) {
      kind = ChangeKind::created;
    } else if (mask & m::deleted) {
      kind = ChangeKind::removed;
    } else if (mask & m::closeWrite) {
      kind = ChangeKind::modified;
    } else if (mask & m::movedFrom) {
      kind = ChangeKind::movedAway;
    }
    if (kind)
      reports.events.push_back(
          NotifierEvent::ofNotice({joinWatchedName(*path, name, '/'), static_cast<unsigned>(*kind)}));
  }
  return reports;
}

}  // namespace orbilet
