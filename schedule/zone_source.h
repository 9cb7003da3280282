#pragma once
// Where a runner takes its zone from: a zone that never changes, or one that
// follows a setting that can change while the process runs (the machine's
// zone, which its owner, an administrator or an update of the zone rules can
// change at any time).

#include <functional>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "schedule/time_zone.h"

namespace orbilet {

class ZoneSource {
 public:
  virtual ~ZoneSource() = default;
  // The zone in force now: the same object for as long as nothing changes, a
  // new one once something has. Any thread may call it.
  virtual ZonePtr current() = 0;
};

// A source whose zone is always `zone`.
std::shared_ptr<ZoneSource> fixedZoneSource(ZonePtr zone);

// Looks at a zone setting: the zone as set now when the setting differs from
// what the last look saw, none when it is the same. The first look always
// gives the zone. Called under the follower's lock, never by two threads at
// once.
using ZoneProbe = std::function<std::optional<ZonePtr>()>;

// A zone that follows a setting: each call of current() looks at it once.
class FollowedZone final : public ZoneSource {
 public:
  explicit FollowedZone(ZoneProbe probe);

  ZonePtr current() override EXCLUDES(mu_);

  // The zone of the last look, without looking again.
  ZonePtr last() const EXCLUDES(mu_);

  // `changed` is told the new zone each time a look finds the setting
  // changed (not at the first look), after the new zone is in force and
  // outside the follower's lock. It replaces the previous listener.
  void onChange(std::function<void(const TimeZone&)> changed) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  ZoneProbe probe_ GUARDED_BY(mu_);
  ZonePtr zone_ GUARDED_BY(mu_);
  std::function<void(const TimeZone&)> changed_ GUARDED_BY(mu_);
};

// The machine's zone, followed. One object for the whole process, created on
// first use.
const std::shared_ptr<FollowedZone>& machineZone();

}  // namespace orbilet
