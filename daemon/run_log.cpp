/*
 * Turns what happens to scheduled runs into log events: a run's output, steps of the clock, runs
 * that came late or were missed, and messages about the task file. Functions that build text are
 * kept apart from those that log, so the wording can be had without writing a line. The logging
 * functions add to that text the same facts as named fields. For late and missed runs the text
 * comes as a list whose order the logging functions rely on, so the two sides must change
 * together. Local times in the texts go through localTimeText.
 */
#include "daemon/run_log.h"

#include <cstdio>
#include <utility>

#include "base/utf.h"
#include "daemon/log.h"
#include "daemon/task_file.h"
#include "schedule/repeated_time.h"

namespace orbilet {

// In an hour that the clocks go back over, which the local clock reads
// twice, with its UTC offset: "2026/11/01 01:30:00 -0400".
std::string localTimeText(Instant at, const TimeZone& zone) {
  using namespace std::chrono;
  // Floor, unlike a cast, also rounds down for moments before 1970. The same holds for the day
  // below, which keeps the time of day from 0 up to 24 hours.
  const sys_seconds second = floor<seconds>(at);
  const ZonePeriod period = zone.periodAt(second);
  const sys_seconds local = second + period.offset;
  const sys_days day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(local - day);
  std::string text = formatHeader({static_cast<int>(date.year()), static_cast<int>(unsigned(date.month())),
                                   static_cast<int>(unsigned(date.day())), static_cast<int>(time.hours().count()),
                                   static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count())});
  // The header's last character is no part of the time, which is to end at the seconds.
  text.pop_back();
  // Without the offset two different moments would read alike: with the clocks going back from
  // -0400 to -0500, 05:30 and 06:30 UTC are both 01:30 local.
  if (repetition(second, period, zone) != 0) {
    text += ' ';
    text += offsetText(period.offset);
  }
  return text;
}

void logRunOutput(const std::string& scheduleText, const std::string& command, HeadroomText output) {
  logOutputEvent(scheduleText, command, std::move(output));
}

LogField timeField(std::string_view name, Instant at, const TimeZone& zone) {
  return LogField(name, at, zone.periodAt(std::chrono::floor<std::chrono::seconds>(at)).offset);
}

void logClockStep(std::chrono::nanoseconds step) {
  // The field keeps the sign that stepText drops: a step back of 90 minutes gives -5400 beside
  // "1h30m00s".
  const long long seconds = std::chrono::round<std::chrono::seconds>(step).count();
  logEventMessage(LogLevel::warning, "clock_step", {{"step", stepText(step)}, {"step_seconds", seconds}},
                  clockStepMessage(step));
}

std::string stepText(std::chrono::nanoseconds step) {
  using namespace std::chrono;
  // Rounding comes before the split, so 59.6 seconds give "0h01m00s" and never a 60 in the
  // seconds. Hours are not carried into days: 176405 seconds are 49 hours, 2940 % 60 = 0 minutes
  // and 5 seconds.
  const long long total = round<seconds>(step < nanoseconds(0) ? -step : step).count();
  char text[48];
  std::snprintf(text, sizeof text, "%lldh%02lldm%02llds", total / 3600, total / 60 % 60, total % 60);
  return text;
}

std::string clockStepMessage(std::chrono::nanoseconds step) {
  if (step < std::chrono::nanoseconds(0))
    return "Clock set back by " + stepText(step) + ": schedules follow the new time";
  return "Clock moved forward by " + stepText(step) + " (sleep or clock change)";
}

std::string lastLines(std::string_view text, std::size_t lines, std::size_t bytes) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Where the first line kept starts: after the `lines`th line end from the
  // end, or at the start.
  std::size_t from = 0;
  std::size_t before = text.size();
  // Walks back from one line end to the one before. For "a\nb\nc" and 2 lines it finds the ends at
  // 3 and 1, so `from` becomes 2 and "b\nc" is kept. With fewer lines than asked for, `from` stays
  // 0 and the whole text is kept. The test of `before` stops at a line end that opens the text,
  // where `before - 1` would wrap round and search from the back again.
  for (std::size_t kept = 0; kept < lines && before > 0; ++kept) {
    const std::size_t end = text.rfind('\n', before - 1);
    if (end == std::string_view::npos) break;
    if (kept + 1 == lines) from = end + 1;
    before = end;
  }
  // The loop does not run for 0 lines and would leave `from` at the start, keeping everything.
  if (lines == 0) from = text.size();
  std::string_view tail = text.substr(from);
  if (tail.size() > bytes) {
    tail.remove_prefix(tail.size() - bytes);
    // The cut may have left the rest of a line in front, which goes together with its line end.
    // Within a single long line there is no such place, so the bytes 10xxxxxx, which continue a
    // UTF-8 character, are dropped instead: "xéy" cut to 2 bytes starts inside the é and becomes
    // "y". The result can thus be shorter than `bytes`.
    if (const std::size_t end = tail.find('\n'); end != std::string_view::npos) {
      tail.remove_prefix(end + 1);
    } else {
      while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
    }
  }
  return std::string(tail);
}

std::string skippedLateRunMessage(const std::string& command, const std::string& node, Instant ran,
                                  const TimeZone& zone) {
  return "Skipped late run of " + command + ": run by " + escapedText(node) + " at " + localTimeText(ran, zone);
}

namespace {

std::string missedMessage(const std::string& task, std::int64_t missed, Instant first, Instant last,
                          const TimeZone& zone) {
  return "Missed " + std::to_string(missed) + (missed == 1 ? " run of " : " runs of ") + task + " from " +
         localTimeText(first, zone) + " to " + localTimeText(last, zone);
}

}  // namespace

// The late message is there whatever `passed` holds, and the missed one follows when the count is
// above 0. logPassedOver takes them by these positions.
std::vector<std::string> passedOverMessages(const std::string& scheduleText, const std::string& command,
                                            const PassedOver& passed, const TimeZone& zone) {
  const std::string task = "[" + scheduleText + "] -> " + command;
  std::vector<std::string> messages{"Late run of " + task + ": due " + localTimeText(passed.due, zone)};
  if (passed.missed > 0) {
    messages.push_back(missedMessage(task, passed.missed, passed.firstMissed, passed.lastMissed, zone));
  }
  return messages;
}

std::vector<std::string> downtimeMessages(const std::string& scheduleText, const std::string& command,
                                          const ActivationCount& missed, bool madeUp, const TimeZone& zone) {
  const std::string task = "[" + scheduleText + "] -> " + command;
  std::vector<std::string> messages;
  if (missed.count <= 0) return messages;
  if (madeUp) messages.push_back("Late run of " + task + ": due " + localTimeText(missed.last, zone));
  // The activation made up is the latest, so it leaves both the count and the range: of 5 missed,
  // 4 are told as not run, from the first to the one before the last. With 1 missed and made up
  // nothing remains, and `beforeLast` is not read.
  const std::int64_t notRun = madeUp ? missed.count - 1 : missed.count;
  if (notRun > 0) {
    messages.push_back(missedMessage(task, notRun, missed.first, madeUp ? missed.beforeLast : missed.last, zone) +
                       " while orbilet was not running");
  }
  return messages;
}

}  // namespace orbilet

namespace orbilet {

void logPassedOver(const std::string& scheduleText, const std::string& command, const PassedOver& passed,
                   const TimeZone& zone) {
  const std::vector<std::string> messages = passedOverMessages(scheduleText, command, passed, zone);
  logEventMessage(
      LogLevel::warning, "late",
      {{"command", command}, {"schedule", scheduleText}, timeField("due", passed.due, zone), {"cause", "clock_step"}},
      messages[0]);
  // A single message means that no runs were missed, so there is no second event.
  if (messages.size() < 2) return;
  logEventMessage(LogLevel::warning, "missed",
                  {{"command", command},
                   {"schedule", scheduleText},
                   {"count", passed.missed},
                   timeField("first", passed.firstMissed, zone),
                   timeField("last", passed.lastMissed, zone),
                   {"cause", "clock_step"}},
                  messages[1]);
}

void logDowntime(const std::string& scheduleText, const std::string& command, const ActivationCount& missed,
                 bool madeUp, const TimeZone& zone) {
  const std::vector<std::string> messages = downtimeMessages(scheduleText, command, missed, madeUp, zone);
  // `next` is the message not yet logged. Made up, the late message is at 0 and the missed one, if
  // any, at 1; otherwise the missed one is at 0. An empty list, from a count of 0, logs nothing.
  // The count and last time in the fields repeat the choices of downtimeMessages and must stay in
  // step with them.
  std::size_t next = 0;
  if (madeUp && next < messages.size()) {
    logEventMessage(
        LogLevel::warning, "late",
        {{"command", command}, {"schedule", scheduleText}, timeField("due", missed.last, zone), {"cause", "downtime"}},
        messages[next++]);
  }
  if (next >= messages.size()) return;
  logEventMessage(LogLevel::warning, "missed",
                  {{"command", command},
                   {"schedule", scheduleText},
                   {"count", madeUp ? missed.count - 1 : missed.count},
                   timeField("first", missed.first, zone),
                   timeField("last", madeUp ? missed.beforeLast : missed.last, zone),
                   {"cause", "downtime"}},
                  messages[next]);
}

void logSkippedLateRun(const std::string& scheduleText, const std::string& command, const std::string& node,
                       Instant ran, const TimeZone& zone) {
  logEventMessage(LogLevel::info, "skipped",
                  {{"command", command},
                   {"schedule", scheduleText},
                   {"reason", "late run made by another machine"},
                   {"node", escapedText(node)},
                   timeField("ran", ran, zone)},
                  skippedLateRunMessage(command, node, ran, zone));
}

}  // namespace orbilet

namespace orbilet {

void logReload() { logEventMessage(LogLevel::info, "reload", {}, "orbilet.ini changed! Reloading tasks...", true); }

// The event is chosen by how the message begins, so rewording a message in the reader can change
// its event or level. A message without a line is "task_file_error" whatever its words, and
// `schedule` and `command` are used just for "Scheduled: " and "Error scheduling ".
void logTaskFileMessage(const std::string& message, std::optional<long long> line, const std::string& schedule,
                        const std::string& command) {
  const LogLevel level = message.starts_with("Error") ? LogLevel::error : LogLevel::warning;
  const LogField file("file", taskFileName);
  if (!line) {
    logEventMessage(level, "task_file_error", {file}, message);
  } else if (message.starts_with("Scheduled: ")) {
    // The level is given outright, as `level` is warning for a text that does not begin with
    // "Error".
    logEventMessage(LogLevel::info, "scheduled", {file, {"line", *line}, {"schedule", schedule}, {"command", command}},
                    message);
  } else if (message.starts_with("Error scheduling ")) {
    logEventMessage(level, "task_refused", {file, {"line", *line}, {"schedule", schedule}, {"command", command}},
                    message);
  } else if (message.starts_with("Warning: Line ")) {
    logEventMessage(level, "task_file_warning", {file, {"line", *line}}, message);
  } else {
    // Takes the remaining messages about a line, so a new kind of message with a line number is
    // logged as a refusal unless it gets a branch above.
    logEventMessage(level, "task_refused", {file, {"line", *line}}, message);
  }
}

}  // namespace orbilet
