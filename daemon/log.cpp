/*
 * Builds each log line in the current format and passes it, with the event it came from, to one
 * process-wide sink. The logging operations take the time, build the line and call writeLogLine,
 * which takes the lock, writes the line and then calls the listeners. Events hold views into the
 * message, the fields or the finished line, so those buffers must stay alive and unchanged until
 * writeLogLine returns. The time is taken before the lock, so two threads' lines can appear in
 * another order than their times.
 */
#include "daemon/log.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/no_destructor.h"
#include "daemon/log_json.h"
#include "daemon/log_output.h"

namespace orbilet {
namespace {

// Where lines go instead of standard error (empty for standard error), and
// the lock that keeps lines whole. Never destroyed: runs on detached threads
// may still log while static destructors run after main has returned.
struct LogSink {
  Mutex mu;
  std::function<void(std::string_view)> write GUARDED_BY(mu);
  std::vector<std::function<void(const LogEvent&)>> listeners GUARDED_BY(mu);
  // Atomic and outside the lock, since lines are built, and so the format read, before the lock is
  // taken.
  std::atomic<LogFormat> format{LogFormat::text};
};

// Built on first use, so code that logs during static initialisation finds a ready sink.
LogSink& sink() {
  static NoDestructor<LogSink> theSink;
  return *theSink;
}

// Keeps the last two decimal digits of a value that must not be negative: 7 gives "07".
void appendTwoDigits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// The message as listeners and the JSON format take it: without the one line
// end the text format keeps or adds.
std::string_view withoutLineEnd(std::string_view message, bool alwaysNewline) {
  // Removes one LF at most. "done\n" becomes "done", but with alwaysNewline it stays, because the
  // text line is then "done\n\n" and only the second LF was added.
  if (!alwaysNewline && message.ends_with('\n')) message.remove_suffix(1);
  return message;
}

// Asked more than once while one line is made (for the time, then for the layout), so the format
// has to be settled before logging starts or the two could disagree.
bool json() { return sink().format.load(std::memory_order_relaxed) == LogFormat::json; }

}  // namespace

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::warning:
      return "warning";
    case LogLevel::error:
      return "error";
    case LogLevel::info:
      break;
  }
  return "info";
}

void setLogFormat(LogFormat format) { sink().format = format; }

LogFormat logFormat() { return sink().format; }

void addLogListener(std::function<void(const LogEvent& event)> listener) {
  LogSink& to = sink();
  MutexLock hold(to.mu);
  // Waits for a line in progress on another thread, so the new listener starts with a later line
  // and the list never changes while it is walked.
  to.listeners.push_back(std::move(listener));
}

std::string eventLine(const LogTime& time, const LogEvent& event) {
  if (json()) return jsonLogLine(time, event);
  return buildLogLine(time, event.message, true);
}

std::string formatMessage(std::string_view format, std::initializer_list<const LogValue*> values) {
  // An upper bound, as each placeholder used drops out of the result, so the text is built in one
  // allocation.
  std::size_t size = format.size();
  for (const LogValue* v : values) size += v->text().size();
  std::string out;
  out.reserve(size);
  auto next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // There is no escape for '%': "%%s" with the value "x" gives "%x", and "%d of %d" with the
    // single value 3 gives "3 of %d". Inserted text is not scanned again, so a "%s" inside a value
    // stays as it is.
    if (c == '%' && i + 1 < format.size() && next != values.end()) {
      char verb = format[i + 1];
      if (verb == 's' || verb == 'v' || verb == 'd') {
        out.append((*next)->text());
        ++next;
        // Skips the verb; the loop's own step has moved past the '%' only.
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string formatHeader(const LogTime& t) {
  char year[16];
  std::snprintf(year, sizeof year, "%04d", t.year);
  std::string out = year;
  out.push_back('/');
  appendTwoDigits(out, t.month);
  out.push_back('/');
  appendTwoDigits(out, t.day);
  out.push_back(' ');
  appendTwoDigits(out, t.hour);
  out.push_back(':');
  appendTwoDigits(out, t.minute);
  out.push_back(':');
  appendTwoDigits(out, t.second);
  out.push_back(' ');
  return out;
}

std::string buildLogLine(const LogTime& time, std::string_view message, bool alwaysNewline) {
  std::string line = formatHeader(time);
  // The test for an empty message must come before back(), which is undefined on an empty view.
  bool addNewline = alwaysNewline || message.empty() || message.back() != '\n';
  line.reserve(line.size() + message.size() + 1);
  line.append(message);
  if (addNewline) line.push_back('\n');
  return line;
}

namespace {

// Under the sink's lock: the line to the writer or to standard error, then
// the listeners of `event`, if any.
void writeToSink(std::string_view line, const LogEvent* event) {
  LogSink& to = sink();
  // Held until the listeners are done, so their order matches that of the lines.
  MutexLock hold(to.mu);
  if (to.write) {
    to.write(line);
  } else {
    writeStandardError(line);
  }
  if (!event) return;
  for (const auto& listener : to.listeners) listener(*event);
}

}  // namespace

void writeLogLine(std::string_view line) { writeToSink(line, nullptr); }

void writeLogLine(std::string_view line, const LogEvent& event) { writeToSink(line, &event); }

void setLogWriter(std::function<void(std::string_view line)> write) {
  LogSink& to = sink();
  // Once this returns, the former writer is no longer running, since it is called only under this
  // lock.
  MutexLock hold(to.mu);
  to.write = std::move(write);
}

LogTime currentLogTime() { return json() ? preciseLocalNow() : localNow(); }

void logEventMessage(LogLevel level, std::string_view name, std::initializer_list<LogField> fields,
                     std::string_view message, bool alwaysNewline) {
  logEventFields(level, name, std::span(fields.begin(), fields.size()), message, alwaysNewline);
}

void logEventFields(LogLevel level, std::string_view name, std::span<const LogField> fields, std::string_view message,
                    bool alwaysNewline) {
  const LogTime now = currentLogTime();
  const LogEvent event{level, name, fields, withoutLineEnd(message, alwaysNewline)};
  writeLogLine(json() ? jsonLogLine(now, event) : buildLogLine(now, message, alwaysNewline), event);
}

void logOutputEvent(std::string_view schedule, std::string_view command, HeadroomText output) {
  const LogTime now = currentLogTime();
  constexpr std::string_view prefix = "Output for ";
  if (json()) {
    const std::string message = std::string(prefix) + std::string(command);
    const LogField fields[] = {{"command", command}, {"schedule", schedule}, {"output", output.text()}};
    const LogEvent event{LogLevel::info, "output", fields, message};
    writeLogLine(jsonLogLine(now, event), event);
    return;
  }
  // Noted before anything is added around the output, because it is needed below to find the
  // output again within the line.
  const std::size_t size = output.size();
  const std::string header = formatHeader(now);
  output.prepend({header, prefix, command, ": "});
  output.push_back('\n');
  // Taken after the last change to the buffer, so the views cut from it below refer to the
  // finished line.
  const std::string_view line = output.text();
  // The output is found from the end, before the one added LF. With command "a.cmd" and output
  // "ok" the line has 20 + 11 + 5 + 2 + 2 + 1 = 41 bytes, so the output starts at 41 - 1 - 2 = 38.
  // An LF the output ends in remains part of the field.
  const LogField fields[] = {{"command", command},
                             {"schedule", schedule},
                             {"output", line.substr(line.size() - 1 - size, size)}};
  const LogEvent event{LogLevel::info, "output", fields, line.substr(header.size(), prefix.size() + command.size())};
  writeLogLine(line, event);
}

void logFormattedList(std::string_view format, std::initializer_list<const LogValue*> values) {
  logEventMessage(LogLevel::info, "message", {}, formatMessage(format, values));
}

void logOwnedMessage(HeadroomText message) {
  if (json()) {
    logEventMessage(LogLevel::info, "message", {}, message.text());
    return;
  }
  LogTime now = currentLogTime();
  const bool addNewline = message.empty() || message.text().back() != '\n';
  const std::string header = formatHeader(now);
  message.prepend({header});
  if (addNewline) message.push_back('\n');
  const std::string_view line = message.text();
  // The line ends in an LF by now, whether added or the message's own, and the event leaves it
  // out: "done" and "done\n" both give a line of 25 bytes and a message of 25 - 20 - 1 = 4.
  writeLogLine(line,
               LogEvent{LogLevel::info, "message", {}, line.substr(header.size(), line.size() - header.size() - 1)});
}

void logValuesList(std::initializer_list<const LogValue*> values) {
  std::string message;
  bool first = true;
  for (const LogValue* v : values) {
    // The space depends on position, not content, so an empty value between two others leaves two
    // spaces.
    if (!first) message.push_back(' ');
    first = false;
    message.append(v->text());
  }
  logEventMessage(LogLevel::info, "message", {}, message, true);
}

void logFatalValue(const LogValue& value) {
  // Returns only after the line is written and the listeners are told, so both happen before the
  // process ends.
  logEventMessage(LogLevel::error, "fatal", {}, value.text());
  exitNow(1);
}

}  // namespace orbilet
