#include "plan/preview.h"

#include <algorithm>

#include "schedule/next_activation.h"

namespace orbilet {
namespace {

using std::chrono::floor;
using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// Calls `change(ClockChange)` for each change of offset of `zone` at an
// instant in (after, upTo], in order.
template <class Change>
void forEachChange(const TimeZone& zone, sys_seconds after, sys_seconds upTo, Change change) {
  ZonePeriod period = zone.periodAt(after);
  while (period.end <= upTo && period.end > after) {
    const ZonePeriod next = zone.periodAt(period.end);
    if (next.offset != period.offset) change(ClockChange{period.end, period.offset, next.offset});
    if (next.end <= period.end) return;
    period = next;
  }
}

// 1 or 2 when the local time of the whole second `t` comes twice and `t` is
// its first or second instant, else 0. `period` is the zone's period at `t`.
int repetition(sys_seconds t, const ZonePeriod& period, const TimeZone& zone) {
  // No local time near the middle of a period is repeated.
  if (period.begin <= t - hours(26) && t + hours(26) < period.end) return 0;
  const std::vector<Occurrence> found = occurrences(t + period.offset, zone);
  if (found.size() < 2) return 0;
  return found[0].instant == t ? 1 : 2;
}

}  // namespace

std::vector<Occurrence> occurrences(sys_seconds local, const TimeZone& zone) {
  // No zone is ever more than 26 hours from UTC, so the periods over those
  // hours on either side hold all.
  std::vector<Occurrence> found;
  const sys_seconds last = local + hours(26);
  sys_seconds at = local - hours(26);
  for (int step = 0; step < 64; ++step) {
    const ZonePeriod period = zone.periodAt(at);
    const sys_seconds instant = local - period.offset;
    if (period.begin <= instant && instant < period.end) {
      bool seen = std::any_of(found.begin(), found.end(), [&](const Occurrence& o) { return o.instant == instant; });
      if (!seen) found.push_back({instant, period.offset});
    }
    if (period.end >= last || period.end <= at) break;
    at = period.end;
  }
  std::sort(found.begin(), found.end(), [](const Occurrence& a, const Occurrence& b) { return a.instant < b.instant; });
  return found;
}

ActivationPreview previewActivations(const MatchSchedule& schedule, Instant from, int count, const TimeZone& zone) {
  ActivationPreview preview;
  preview.entries.reserve(count);
  Instant reference = from;
  // The zone's period at the reference: while activations stay in it, no
  // change of the clocks lies between them and nothing more is asked.
  ZonePeriod period = zone.periodAt(floor<seconds>(from));
  for (int i = 0; i < count; ++i) {
    const std::optional<Instant> next = nextActivation(schedule, reference, zone);
    if (!next) {
      preview.ended = true;
      break;
    }
    const sys_seconds at = floor<seconds>(*next);
    const bool periodLeft = at >= period.end;
    const ZonePeriod periodThen = periodLeft ? zone.periodAt(at) : period;
    if (at + periodThen.offset >= planLocalEnd) {
      preview.pastPlanEnd = true;
      break;
    }
    if (periodLeft) {
      forEachChange(zone, floor<seconds>(reference), at, [&](const ClockChange& change) {
        if (!change.forward()) return;
        std::vector<sys_seconds> skipped = localMatches(schedule, change.localBefore(), change.localAfter());
        if (!skipped.empty()) preview.entries.emplace_back(SkippedRuns{change, std::move(skipped)});
      });
      period = periodThen;
    }
    preview.entries.emplace_back(PlannedRun{*next, repetition(at, period, zone)});
    reference = *next;
  }
  return preview;
}

std::vector<ChangeEffect> changeEffects(const MatchSchedule& schedule, Instant from, Instant until,
                                        const TimeZone& zone) {
  std::vector<ChangeEffect> effects;
  forEachChange(zone, floor<seconds>(from), floor<seconds>(until), [&](const ClockChange& change) {
    effects.push_back({change, change.forward() ? localMatches(schedule, change.localBefore(), change.localAfter())
                                                : localMatches(schedule, change.localAfter(), change.localBefore())});
  });
  return effects;
}

}  // namespace orbilet
