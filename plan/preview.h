#pragma once
// What orbilet-plan shows of a schedule, as data: its next activations with
// the local times that changes of the clocks skip among them, and what each
// change of the clocks in a span does to it. The text and JSON forms are
// written from these.

#include <chrono>
#include <optional>
#include <variant>
#include <vector>

#include "schedule/match_schedule.h"
#include "schedule/repeated_time.h"
#include "schedule/time_zone.h"

namespace orbilet {

// The local times orbilet-plan reads and shows, in a sys_seconds: from
// planLocalBegin (1700-01-01 00:00:00) up to, not including, planLocalEnd
// (2201-01-01 00:00:00). An Instant holds 1677-09-21 to 2262-04-11 (UTC); the
// years kept out on either side leave room for any zone's offset and for the
// five calendar years a search looks ahead.
inline constexpr std::chrono::sys_seconds planLocalBegin{std::chrono::sys_days{std::chrono::year{1700} / 1 / 1}};
inline constexpr std::chrono::sys_seconds planLocalEnd{std::chrono::sys_days{std::chrono::year{2201} / 1 / 1}};

// A change of a zone's UTC offset at the instant `at`.
struct ClockChange {
  std::chrono::sys_seconds at;
  std::chrono::seconds before{0};  // the offset until `at`
  std::chrono::seconds after{0};   // the offset from `at` on

  bool forward() const { return after > before; }
  // The local clock just before the change, and what it shows after it: for
  // New York in spring 02:00 and 03:00. Local times in a sys_seconds.
  std::chrono::sys_seconds localBefore() const { return at + before; }
  std::chrono::sys_seconds localAfter() const { return at + after; }
};

// An activation, and which of the two instants of a local time that comes
// twice it is (1 or 2; 0 when the local time comes once).
struct PlannedRun {
  Instant at;
  int repeated = 0;
};

// The local times the schedule names in the gap a change forward leaves, in
// order (whole minutes, local times in a sys_seconds). None of them is an
// activation.
struct SkippedRuns {
  ClockChange change;
  std::vector<std::chrono::sys_seconds> locals;
};

struct ActivationPreview {
  // The activations and the skipped local times between them, in order.
  std::vector<std::variant<PlannedRun, SkippedRuns>> entries;
  // The schedule has no activation after the last one listed.
  bool ended = false;
  // The next activation's local time is planLocalEnd or later: it is not
  // listed, nor any after it.
  bool pastPlanEnd = false;
};

// The next `count` activations after `from`, each found from the one before
// as the runner does after an expiry, with the gaps of the changes forward up
// to the last of them. It stops before the first activation whose local
// time is planLocalEnd or later.
ActivationPreview previewActivations(const MatchSchedule& schedule, Instant from, int count, const TimeZone& zone);

// A change of the clocks and the local times of the schedule it touches: the
// runs it skips (forward) or the local times it brings twice (back), in order.
struct ChangeEffect {
  ClockChange change;
  std::vector<std::chrono::sys_seconds> runs;
};

// Each change of the clocks of `zone` in (from, until] and its effect.
std::vector<ChangeEffect> changeEffects(const MatchSchedule& schedule, Instant from, Instant until,
                                        const TimeZone& zone);

}  // namespace orbilet
