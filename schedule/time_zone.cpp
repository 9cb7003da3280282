/*
 * Resolves a zone name to a shared, immutable zone. lookupZone answers universal time and the
 * machine's zone directly, then refuses doubtful names before databaseZone sees them. A fixed zone
 * leaves the bounds of its period at their defaults, so one answer covers all time.
 */
#include "schedule/time_zone.h"

#include <atomic>
#include <utility>

#include "schedule/local_zone.h"
#include "schedule/zone_source.h"

namespace orbilet {
namespace {

class FixedZone final : public TimeZone {
 public:
  FixedZone(std::chrono::seconds offset, std::string name) : offset_(offset), name_(std::move(name)) {}
  ZonePeriod periodAt(std::chrono::sys_seconds) const override { return ZonePeriod{offset_}; }
  std::string name() const override { return name_; }

 private:
  std::chrono::seconds offset_;
  std::string name_;
};

bool isZoneNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
         c == '-' || c == '/';
}

}  // namespace

TimeZone::TimeZone() {
  static std::atomic<std::uint64_t> last{0};
  // Relaxed order is enough: the increment itself is atomic, and no other data is published
  // through the counter.
  serial_ = last.fetch_add(1, std::memory_order_relaxed) + 1;
}

ZonePtr fixedZone(std::chrono::seconds offset, std::string name) {
  return std::make_shared<FixedZone>(offset, std::move(name));
}

ZonePtr utcZone() {
  static const ZonePtr zone = fixedZone(std::chrono::seconds(0), "UTC");
  return zone;
}

ZonePtr localZone() { return machineZone()->current(); }

Expected<ZonePtr> lookupZone(std::string_view name) {
  // The empty name has to leave here, because name.front() below needs at least one character.
  if (name.empty() || name == "UTC") return utcZone();
  if (name == "Local") return localZone();
  const Error unknown("unknown time zone " + std::string(name));
  // Only plain names reach the database: nothing that could lead out of it.
  if (name.find("..") != std::string_view::npos || name.front() == '/' || name.front() == '\\') return unknown;
  for (char c : name) {
    if (!isZoneNameChar(c)) return unknown;
  }
  return databaseZone(name);
}

}  // namespace orbilet
