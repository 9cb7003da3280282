#pragma once
// Time zones: for any instant, the offset of local time from universal time
// and the period over which that offset holds.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbilet {

// A wall-clock point in time with nanosecond resolution.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The offset (local minus universal) in force over [begin, end).
struct ZonePeriod {
  std::chrono::seconds offset{0};
  std::chrono::sys_seconds begin = std::chrono::sys_seconds::min();
  std::chrono::sys_seconds end = std::chrono::sys_seconds::max();
};

// A zone answers the same for an instant every time it is asked, for as long
// as it lives, so its periods may be kept by those who read them.
class TimeZone {
 public:
  TimeZone();
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;
  virtual ~TimeZone() = default;
  // The period that holds the instant `at`. Any thread may call it.
  virtual ZonePeriod periodAt(std::chrono::sys_seconds at) const = 0;
  // What a reader knows the zone by: "Europe/Berlin (CET/CEST)", a Windows
  // zone key such as "W. Europe Standard Time", "UTC".
  virtual std::string name() const = 0;
  // A number of this zone object alone, never given to another in the
  // process, so that periods kept for a zone are never taken for another's.
  std::uint64_t serial() const { return serial_; }

 private:
  std::uint64_t serial_;
};

using ZonePtr = std::shared_ptr<const TimeZone>;

// A zone whose offset never changes.
ZonePtr fixedZone(std::chrono::seconds offset, std::string name = "");
ZonePtr utcZone();

// The machine's local zone as it is set now (see machineZone()).
ZonePtr localZone();

// The lookup by name used by a schedule's zone prefix: "" and "UTC" are
// universal time, "Local" the machine's zone, anything else the platform's
// zone database; names that could steer a path are refused.
Expected<ZonePtr> lookupZone(std::string_view name);

}  // namespace orbilet
