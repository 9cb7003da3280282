#pragma once
// The log lines of runs: what one run printed, and what steps of the clock
// did to the schedule.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/headroom_text.h"
#include "daemon/log.h"
#include "schedule/activation_count.h"
#include "schedule/schedule_runner.h"
#include "schedule/time_zone.h"

namespace orbilet {

// Logs the event "output": "Output for <command>: <output>" and a line end,
// built around the output in its own buffer: with the room a capture leaves
// in front of it (captureHeadroom) and behind it, the output is never copied
// a second time (logOutputEvent).
void logRunOutput(const std::string& scheduleText, const std::string& command, HeadroomText output);

// A field holding the moment `at` with the UTC offset of `zone` there.
LogField timeField(std::string_view name, Instant at, const TimeZone& zone);

// The event "clock_step" (a warning) with the message of clockStepMessage.
void logClockStep(std::chrono::nanoseconds step);

// The events of passedOverMessages ("late", then "missed"), warnings.
void logPassedOver(const std::string& scheduleText, const std::string& command, const PassedOver& passed,
                   const TimeZone& zone);

// The events of downtimeMessages ("late", then "missed"), warnings.
void logDowntime(const std::string& scheduleText, const std::string& command, const ActivationCount& missed,
                 bool madeUp, const TimeZone& zone);

// The event "reload": "orbilet.ini changed! Reloading tasks...".
void logReload();

// A message of the task file's reader (readTaskLines) as its event, about
// the line `line`: "scheduled" for "Scheduled: ..." (with the schedule and
// command of the line, `schedule` and `command`), "task_refused" for a line
// or directive skipped or refused, "task_file_warning" for a line kept with a
// warning, "task_file_error" for what is about no line. The level is error
// for "Error..." and warning for the rest but "scheduled".
void logTaskFileMessage(const std::string& message, std::optional<long long> line, const std::string& schedule,
                        const std::string& command);

// The event "skipped" of skippedLateRunMessage.
void logSkippedLateRun(const std::string& scheduleText, const std::string& command, const std::string& node,
                       Instant ran, const TimeZone& zone);

// A step of the clock to the nearest second, without its sign: "1h00m00s",
// "49h00m05s".
std::string stepText(std::chrono::nanoseconds step);

// The message for a step of the clock: "Clock moved forward by 3h00m00s
// (sleep or clock change)" or "Clock set back by 1h00m00s: schedules follow
// the new time".
std::string clockStepMessage(std::chrono::nanoseconds step);

// The messages for what a step passed over, with the times in `zone` as the
// log's header shows them: "Late run of [<schedule>] -> <command>: due
// 2026/12/15 22:10:00", then, when runs were missed, "Missed 179 runs of
// [<schedule>] -> <command> from 2026/12/15 20:41:00 to 2026/12/15
// 23:39:00". A time in an hour that the local clock reads twice (when the
// clocks go back) has its UTC offset after it, as orbilet-plan shows it:
// "2026/11/01 01:30:00 -0400".
// "2026/12/15 22:10:00": `at` in `zone`, as passedOverMessages shows it
// (with the UTC offset after it in an hour the local clock reads twice).
std::string localTimeText(Instant at, const TimeZone& zone);

// The end of `text`: its last `lines` lines (a line end at its very end
// starts no line of its own), and of those at most the last `bytes` bytes,
// cut at a line's start when one falls within them, else between UTF-8
// characters.
std::string lastLines(std::string_view text, std::size_t lines, std::size_t bytes);

// "Skipped late run of <command>: run by <node> at 2026/12/15 22:10:00": a
// late run not made because another machine ran that activation or the
// later one `ran`, with its time as passedOverMessages shows it.
std::string skippedLateRunMessage(const std::string& command, const std::string& node, Instant ran,
                                  const TimeZone& zone);

std::vector<std::string> passedOverMessages(const std::string& scheduleText, const std::string& command,
                                            const PassedOver& passed, const TimeZone& zone);

// At start, the activations of a task that passed while orbilet was not
// running, in the same form: "Late run of ...: due ..." when the latest of
// them is made up (`madeUp`), then, for the others, "Missed 5 runs of
// [<schedule>] -> <command> from ... to ... while orbilet was not running".
std::vector<std::string> downtimeMessages(const std::string& scheduleText, const std::string& command,
                                          const ActivationCount& missed, bool madeUp, const TimeZone& zone);

}  // namespace orbilet
