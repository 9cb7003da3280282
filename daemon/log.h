#pragma once
// The daemon log: one process-wide logger writing to standard error.
//
// Every line is an event: a fixed name for its kind ("executing", "error",
// ...), a level, its fields (the values the line says, apart) and its
// message. In the text format (the default) an event becomes one line:
// "YYYY/MM/DD HH:MM:SS " in local time, the message text, and an LF where
// the operation asks for one. In the JSON format it becomes one JSON object
// on one line (daemon/log_json.h). The line is built in full before the
// log's lock is taken and handed to standard error in one write while the
// lock is held, so lines from different threads never mix. A line that
// cannot be written is lost; nothing else happens.
// Every operation may be called from any thread at any time.
//
// The names, levels and fields of the events are listed in docs/log.md.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/headroom_text.h"

namespace orbilet {

// One value of a log message: a text taken byte for byte, an error (its text)
// or an integer (decimal, "-" in front when negative). It refers to the text
// it was made from, so it lives only as long as that text.
class LogValue {
 public:
  LogValue(std::string_view text) : text_(text) {}
  LogValue(const char* text) : text_(text) {}
  LogValue(const std::string& text) : text_(text) {}
  LogValue(const Error& error) : text_(error.text()) {}
  template <std::integral I>
  requires(!std::same_as<I, char> && !std::same_as<I, bool>) LogValue(I number)
      : owned_(std::to_string(number)), text_(owned_) {}

  LogValue(const LogValue& other) = delete;
  LogValue& operator=(const LogValue&) = delete;

  std::string_view text() const { return text_; }

 private:
  std::string owned_;
  std::string_view text_;
};

// Local calendar fields of one moment, for the line header; the JSON format
// shows the milliseconds and the local clock's offset from UTC too.
struct LogTime {
  int year, month, day, hour, minute, second;
  int millisecond = 0;
  int utcOffsetSeconds = 0;
};

enum class LogLevel { info, warning, error };

// "info", "warning", "error".
std::string_view levelName(LogLevel level);

// One field of an event: a name and a text, a whole number, a yes or no, or
// a moment with the UTC offset of the zone it is shown in. It refers to the
// texts it was made from, so it lives only as long as they do.
class LogField {
 public:
  enum class Kind { text, number, flag, time };
  using Moment = std::chrono::sys_time<std::chrono::nanoseconds>;

  LogField(std::string_view name, std::string_view text) : name_(name), text_(text) {}
  LogField(std::string_view name, const char* text) : name_(name), text_(text) {}
  LogField(std::string_view name, const std::string& text) : name_(name), text_(text) {}
  LogField(std::string_view name, const Error& error) : name_(name), text_(error.text()) {}
  template <std::integral I>
  requires(!std::same_as<I, char> && !std::same_as<I, bool>) LogField(std::string_view name, I number)
      : name_(name), kind_(Kind::number), number_(static_cast<std::int64_t>(number)) {}
  LogField(std::string_view name, bool flag) : name_(name), kind_(Kind::flag), number_(flag ? 1 : 0) {}
  LogField(std::string_view name, Moment at, std::chrono::seconds utcOffset)
      : name_(name), kind_(Kind::time), number_(utcOffset.count()), at_(at) {}

  std::string_view name() const { return name_; }
  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t number() const { return number_; }
  bool flag() const { return number_ != 0; }
  Moment at() const { return at_; }
  std::chrono::seconds utcOffset() const { return std::chrono::seconds(number_); }

 private:
  std::string_view name_;
  Kind kind_ = Kind::text;
  std::string_view text_;
  std::int64_t number_ = 0;
  Moment at_{};
};

// What a listener is told of one line. `message` is the line's text without
// its header and without the line end the log adds, as the text format shows
// it; the output of a run is the exception: its message is "Output for
// <command>" and the output is its field "output" (the text line is the
// message, ": " and the output).
struct LogEvent {
  LogLevel level;
  std::string_view name;
  std::span<const LogField> fields;
  std::string_view message;
};

enum class LogFormat { text, json };

// The format of every line from now on; text until told otherwise. Set once
// at start, before the first line.
void setLogFormat(LogFormat format);
LogFormat logFormat();

// Tells `listener` of every event logged from now on (the sinks beside the
// log: the service's event log). It is called on the thread that logs, with
// the log's lock held, right after the line is handed on: listeners see the
// events one at a time, in the order of the lines, and none is told of an
// event whose line is not yet written. A listener must not log, and should
// be quick: every thread that logs waits for it. Everything an event refers
// to lasts only for the call. Listeners are never removed.
void addLogListener(std::function<void(const LogEvent& event)> listener);

// The line `event` gives at `time` in the current format, with one LF at its
// end (for the log's own lines, which the rolled log writes itself).
std::string eventLine(const LogTime& time, const LogEvent& event);

// "%s", "%v" and "%d" each take the text of the next value; any other
// character, and a placeholder left without a value, is copied unchanged.
std::string formatMessage(std::string_view format, std::initializer_list<const LogValue*> values);

// The header: year (at least four digits), month and day, then the time of
// day, each other field two digits, followed by one space.
std::string formatHeader(const LogTime& time);

// The whole line as it is written: header, message, and an LF unless
// `alwaysNewline` is false and the message already ends in one.
std::string buildLogLine(const LogTime& time, std::string_view message, bool alwaysNewline);

// Writes one finished line under the log's lock (used by the operations below).
void writeLogLine(std::string_view line);
// The same, then tells the listeners of `event`.
void writeLogLine(std::string_view line, const LogEvent& event);

// Sends every line from now on to `write` instead of standard error (the
// service's log file), under the log's lock, so lines reach it whole and one
// at a time; an empty function goes back to standard error.
void setLogWriter(std::function<void(std::string_view line)> write);

// The current local time, to the second.
LogTime currentLogTime();

void logFormattedList(std::string_view format, std::initializer_list<const LogValue*> values);
void logValuesList(std::initializer_list<const LogValue*> values);
[[noreturn]] void logFatalValue(const LogValue& value);

// A finished message, taken over: the header is put in front of it in its
// own buffer and one LF is appended unless it ends in one. With room in
// front of `message` for the header and a byte of spare capacity behind it,
// the message is never copied a second time; the line is the same as
// logFormatted("%s", message.text()) gives.
void logOwnedMessage(HeadroomText message);

// One event: its line in the current format, then the listeners. In the
// text format, `message` and one LF unless it ends in one (`alwaysNewline`
// false) or always (true).
void logEventMessage(LogLevel level, std::string_view name, std::initializer_list<LogField> fields,
                     std::string_view message, bool alwaysNewline = false);
void logEventFields(LogLevel level, std::string_view name, std::span<const LogField> fields, std::string_view message,
                    bool alwaysNewline = false);

// The output of a run of `command` (from the task of `schedule`): in the
// text format "Output for <command>: <output>" and a line end, built around
// the output in its own buffer, so that with room in front of it (for the
// header and the prefix) and a byte behind it the output is never copied a
// second time; in the JSON format one object holding the whole output,
// escaped in one pass.
void logOutputEvent(std::string_view schedule, std::string_view command, HeadroomText output);

// An event whose message is a format and values, as logFormatted takes them.
template <class... A>
void logEvent(LogLevel level, std::string_view name, std::initializer_list<LogField> fields, std::string_view format,
              const A&... values) {
  logEventMessage(level, name, fields, formatMessage(format, {&static_cast<const LogValue&>(LogValue(values))...}));
}

// A format and values, as the event "message" at level info (lines that are
// no kind of their own); one LF is appended unless the message ends in one.
template <class... A>
void logFormatted(std::string_view format, const A&... values) {
  logFormattedList(format, {&static_cast<const LogValue&>(LogValue(values))...});
}

// Values joined by single spaces; one LF is always appended.
template <class... A>
void logValues(const A&... values) {
  logValuesList({&static_cast<const LogValue&>(LogValue(values))...});
}

// One value as the message (the event "fatal", level error), then the
// process ends with exit status 1 at once:
// no static destructor runs and no other thread is awaited.
template <class A>
[[noreturn]] void logFatal(const A& value) {
  logFatalValue(LogValue(value));
}

}  // namespace orbilet
