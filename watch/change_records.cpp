#include "watch/change_records.h"

#include <cstring>
#include <set>
#include <utility>

#include "base/utf.h"

namespace orbilet {
namespace {


std::uint32_t readLe32(const std::byte* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// FILE_NOTIFY_INFORMATION: three 32-bit fields, then the name.
struct ChangeRecordLayout {
  static constexpr std::size_t kNextEntryOffset = 0, kAction = 4, kNameLength = 8, kHeaderSize = 12;
};

std::optional<ChangeKind> kindOfAction(std::uint32_t action) {
  switch (action) {
    case 1:
      return ChangeKind::Created;  // added
    case 2:
      return ChangeKind::Removed;  // removed
    case 3:
      return ChangeKind::Modified;  // last-write time changed
    case 4:
      return ChangeKind::MovedAway;  // renamed: old name
    case 5:
      return ChangeKind::Created;  // renamed: new name
    default:
      return std::nullopt;
  }
}

// struct inotify_event: int wd, uint32_t mask, cookie, len; then the name.
struct InotifyRecordLayout {
  static constexpr std::size_t kWatch = 0, kMask = 4, kNameLength = 12, kHeaderSize = 16;
};

}  // namespace

std::string joinWatchedName(const std::string& path, std::string_view name, char separator) {
  if (path == "." || path.empty()) return std::string(name);
  std::string joined = path;
  if (joined.back() != separator && joined.back() != '/') joined += separator;
  joined += name;
  return joined;
}

std::string utf16LeToUtf8(std::span<const std::byte> bytes) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<unsigned>(bytes[2 * i]) | static_cast<unsigned>(bytes[2 * i + 1]) << 8);
  }
  return utf16ToUtf8(units);
}

std::vector<NotifierEvent> decodeChangeBatch(std::span<const std::byte> batch, const std::string& watchedPath) {
  using L = ChangeRecordLayout;
  std::vector<NotifierEvent> events;
  if (batch.empty()) {
    events.push_back(NotifierEvent::ofError(overflowError()));
    return events;
  }
  const std::size_t size = batch.size();
  std::size_t at = 0;
  for (;;) {
    // Every bound is checked against what is left, so no sum can wrap.
    if (size - at < L::kHeaderSize) break;
    const std::byte* record = batch.data() + at;
    std::uint32_t next = readLe32(record + L::kNextEntryOffset);
    std::uint32_t nameLength = readLe32(record + L::kNameLength);
    if (nameLength > size - at - L::kHeaderSize) break;
    if (auto kind = kindOfAction(readLe32(record + L::kAction))) {
      std::string name = utf16LeToUtf8(batch.subspan(at + L::kHeaderSize, nameLength));
      events.push_back(
          NotifierEvent::ofNotice({joinWatchedName(watchedPath, name, '\\'), static_cast<unsigned>(*kind)}));
    }
    if (next == 0) return events;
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
  if (!failure) return {ReadCompletion::ReadAgain, decodeChangeBatch(batch, watchedPath)};
  switch (*failure) {
    case kOperationAborted:
      return {ReadCompletion::Nothing, {}};
    case kAccessDenied:
      return {ReadCompletion::StopWatching,
              {NotifierEvent::ofNotice({watchedPath, static_cast<unsigned>(ChangeKind::Removed)})}};
    case kNotifyEnumDir:
    case kMoreData:
      return {ReadCompletion::ReadAgain, {NotifierEvent::ofError(overflowError())}};
    default:
      return {ReadCompletion::ReadAgain, {NotifierEvent::ofError(systemError(*failure))}};
  }
}

InotifyReports decodeInotifyBuffer(std::span<const std::byte> buffer,
                                   const std::function<std::optional<std::string>(int watch)>& watchedPath) {
  using L = InotifyRecordLayout;
  namespace m = inotifymask;
  InotifyReports reports;
  std::set<int> ended;
  std::size_t at = 0;
  while (at < buffer.size()) {
    if (buffer.size() - at < L::kHeaderSize) {
      reports.events.push_back(NotifierEvent::ofError(inotifyWalkError()));
      break;
    }
    const std::byte* record = buffer.data() + at;
    std::int32_t watch;
    std::uint32_t mask, nameLength;
    std::memcpy(&watch, record + L::kWatch, 4);
    std::memcpy(&mask, record + L::kMask, 4);
    std::memcpy(&nameLength, record + L::kNameLength, 4);
    if (nameLength > buffer.size() - at - L::kHeaderSize) {
      reports.events.push_back(NotifierEvent::ofError(inotifyWalkError()));
      break;
    }
    const char* nameBytes = reinterpret_cast<const char*>(record + L::kHeaderSize);
    std::string_view name(nameBytes, ::strnlen(nameBytes, nameLength));
    at += L::kHeaderSize + nameLength;

    if (mask & m::kQueueOverflow) {
      reports.events.push_back(NotifierEvent::ofError(overflowError()));
      continue;
    }
    if (ended.count(watch)) continue;
    std::optional<std::string> path = watchedPath(watch);
    if (!path) continue;
    if (mask & (m::kDeleteSelf | m::kUnmount | m::kIgnored)) {
      ended.insert(watch);
      reports.endedWatches.push_back(watch);
      reports.events.push_back(NotifierEvent::ofNotice({*path, static_cast<unsigned>(ChangeKind::Removed)}));
      continue;
    }
    std::optional<ChangeKind> kind;
    if (mask & (m::kCreate | m::kMovedTo)) {
      kind = ChangeKind::Created;
    } else if (mask & m::kDelete) {
      kind = ChangeKind::Removed;
    } else if (mask & m::kCloseWrite) {
      kind = ChangeKind::Modified;
    } else if (mask & m::kMovedFrom) {
      kind = ChangeKind::MovedAway;
    }
    if (kind)
      reports.events.push_back(
          NotifierEvent::ofNotice({joinWatchedName(*path, name, '/'), static_cast<unsigned>(*kind)}));
  }
  return reports;
}

}  // namespace orbilet
