#pragma once
// What a task's runs may do besides running: how long one may last, what
// an activation does while the task's previous run is still going, and
// whether activations missed while the daemon was not running are made up.
// The daemon's options give the defaults; a directive line of the task file,
//
//   #orbilet: time-limit=2h overlap=skip catch-up=once catch-up-within=6h
//
// sets them for the task line that follows it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orbilet {

// What an activation does while the same task's previous run is still going:
// start beside it (allow), not run (skip), or end it and start (replace).
enum class Overlap { allow, skip, replace };

// What a task does at the daemon's start about the activations that passed
// while no daemon ran: nothing but count them (none), or run once, late, for
// the latest of them (once).
enum class CatchUp { none, once };

inline constexpr std::chrono::seconds defaultCatchUpWithin = std::chrono::hours(24);

struct TaskSettings {
  // A run still going after this long is ended; none: it runs as long as it
  // takes.
  std::optional<std::chrono::seconds> timeLimit;
  Overlap overlap = Overlap::allow;
  CatchUp catchUp = CatchUp::none;
  // With catchUp once: how long before the start the latest missed
  // activation may be and still be made up.
  std::chrono::seconds catchUpWithin = defaultCatchUpWithin;

  bool operator==(const TaskSettings&) const = default;
};

// The longest duration taken: an instant of the clock plus it stays well
// within the clock's range.
inline constexpr std::chrono::seconds maxDuration = std::chrono::days(3650);

// A duration of numbers each followed by its unit, d, h, m or s, the units
// in that order and each at most once: "90s", "45m", "2h", "3d", "1h30m",
// "1d12h". Refused, with a text that reads after the option's name ("a
// duration such as ..., not '2x'"): an empty text, a number without a unit,
// another unit or a sign, units out of order or twice, a total of zero, and
// one over maxDuration.
Expected<std::chrono::seconds> parseDuration(std::string_view text);

// A duration as the log tells it, in hours, minutes and seconds:
// "2h0m0s", "72h0m0s" (three days), "1m30s", "20s", "0s".
std::string durationText(std::chrono::seconds duration);

// "allow", "skip" or "replace"; refused otherwise with a text that reads
// after the option's name ("allow, skip or replace, not 'x'").
Expected<Overlap> parseOverlap(std::string_view text);
std::string_view overlapText(Overlap overlap);

// "none" or "once"; refused otherwise with a text that reads after the
// option's name ("none or once, not 'x'").
Expected<CatchUp> parseCatchUp(std::string_view text);
std::string_view catchUpText(CatchUp catchUp);

// Whether `option` is one that sets the defaults of every task: --time-limit,
// --overlap, --catch-up or --catch-up-within.
bool isTaskOption(std::string_view option);

// Sets in `settings` what the task option `option` (as isTaskOption takes it)
// says with `value`. Refused with the option's name before the value's
// fault: "--time-limit: a duration such as ..., not '2x'", "--overlap: allow,
// skip or replace, not 'x'", "--catch-up: none or once, not 'x'",
// "--catch-up-within: a duration such as ..., not '0'".
Status setTaskOption(TaskSettings& settings, std::string_view option, std::string_view value);

// The task options that give `defaults`, each followed by its value, as
// setTaskOption reads them; none for a setting left at its built-in value (no
// limit, allow, none, 24h): {"--time-limit", "2h0m0s", "--overlap", "skip",
// "--catch-up", "once", "--catch-up-within", "6h0m0s"}.
std::vector<std::string> taskOptionArguments(const TaskSettings& defaults);

// The text of a directive line after "#orbilet:".
inline constexpr std::string_view directivePrefix = "#orbilet:";

// The settings one directive names; a key it leaves out is not set.
struct Directive {
  bool setsTimeLimit = false;
  std::optional<std::chrono::seconds> timeLimit;  // with setsTimeLimit: none for time-limit=none
  std::optional<Overlap> overlap;
  std::optional<CatchUp> catchUp;
  std::optional<std::chrono::seconds> catchUpWithin;

  // `base` with the keys this directive sets replaced.
  TaskSettings over(const TaskSettings& base) const;
};

// Reads what follows "#orbilet:": items `key=value` separated by white
// space, at least one, each key once. The keys: time-limit (a duration as
// parseDuration reads it, or "none" for no limit, which lifts a default),
// overlap (as parseOverlap reads it), catch-up (as parseCatchUp reads it) and
// catch-up-within (a duration). Refused with a text that names the fault:
// "unknown key 'x' (the keys are time-limit, overlap, catch-up and
// catch-up-within)", "time-limit: a duration such as ..., not '2x'",
// "catch-up: none or once, not 'always'", "expected key=value, not 'skip'",
// "time-limit given twice", "no settings after '#orbilet:'".
Expected<Directive> readDirective(std::string_view rest);

// The settings of a task whose one directive is `rest`: `defaults` with the
// keys it sets replaced; refused as readDirective refuses.
Expected<TaskSettings> parseDirective(std::string_view rest, const TaskSettings& defaults);

}  // namespace orbilet
