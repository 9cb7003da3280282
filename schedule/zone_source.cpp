/*
 * Supplies zones either fixed or following a probe. FollowedZone runs its probe under the lock on
 * each current(), swaps in a changed zone, then tells the listener; last() just returns the stored
 * one.
 */
#include "schedule/zone_source.h"

#include <utility>

#include "base/no_destructor.h"
#include "schedule/local_zone.h"

namespace orbilet {
namespace {

class FixedSource final : public ZoneSource {
 public:
  explicit FixedSource(ZonePtr zone) : zone_(std::move(zone)) {}
  ZonePtr current() override { return zone_; }

 private:
  const ZonePtr zone_;
};

}  // namespace

std::shared_ptr<ZoneSource> fixedZoneSource(ZonePtr zone) { return std::make_shared<FixedSource>(std::move(zone)); }

FollowedZone::FollowedZone(ZoneProbe probe) : probe_(std::move(probe)) {
  std::optional<ZonePtr> first = probe_();
  // Starting from universal time when the probe yields nothing keeps zone_ from being left null by
  // a failed first look.
  zone_ = first && *first ? std::move(*first) : utcZone();
}

ZonePtr FollowedZone::current() {
  std::function<void(const TimeZone&)> tell;
  ZonePtr zone;
  {
    MutexLock lock(mu_);
    std::optional<ZonePtr> seen = probe_();
    if (!seen || !*seen) return zone_;
    zone_ = std::move(*seen);
    zone = zone_;
    tell = changed_;
  }
  // Called from a copy after the lock is released, so the listener may itself call last() or
  // onChange(), which take that lock.
  if (tell) tell(*zone);
  return zone;
}

ZonePtr FollowedZone::last() const {
  MutexLock lock(mu_);
  return zone_;
}

void FollowedZone::onChange(std::function<void(const TimeZone&)> changed) {
  MutexLock lock(mu_);
  changed_ = std::move(changed);
}

const std::shared_ptr<FollowedZone>& machineZone() {
  // Never destroyed: detached runs and loops may ask for it while the
  // process ends.
  static const NoDestructor<std::shared_ptr<FollowedZone>> zone(std::make_shared<FollowedZone>(localZoneProbe()));
  return *zone;
}

}  // namespace orbilet
