/*
 * Works out what a schedule does in a zone, as data to print: its next activations with the
 * skipped local times among them, or the effect of each clock change in a span. Both walk the
 * zone's periods through one helper. Each search for an activation starts from the one found
 * before, so the entries come out in time order.
 */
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
    // Neighbouring periods may share an offset, and then the clocks do not move.
    if (next.offset != period.offset) change(ClockChange{period.end, period.offset, next.offset});
    // Each period must end later than the last, or the walk would never finish.
    if (next.end <= period.end) return;
    period = next;
  }
}

}  // namespace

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
    // Tested before the gaps are added, so a gap leading up to an unlisted activation is left out
    // too.
    if (at + periodThen.offset >= planLocalEnd) {
      preview.pastPlanEnd = true;
      break;
    }
    if (periodLeft) {
      // The stretch excludes the reference and includes this activation, so successive stretches
      // never list a gap twice.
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
    // The earlier local time goes first: a change back from 02:00 to 01:00 asks for 01:00 to
    // 02:00.
    effects.push_back({change, change.forward() ? localMatches(schedule, change.localBefore(), change.localAfter())
                                                : localMatches(schedule, change.localAfter(), change.localBefore())});
  });
  return effects;
}

}  // namespace orbilet
