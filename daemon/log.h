#pragma once
// The daemon log: one process-wide logger writing to standard error.
//
// Every message becomes one line: "YYYY/MM/DD HH:MM:SS " in local time, the
// message text, and an LF where the operation asks for one. The line is built
// in full before the log's lock is taken and handed to standard error in one
// write while the lock is held, so lines from different threads never mix.
// A line that cannot be written is lost; nothing else happens.
// Every operation may be called from any thread at any time.

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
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

// Local calendar fields of one moment, for the line header.
struct LogTime {
  int year, month, day, hour, minute, second;
};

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

// A format and values; one LF is appended unless the message ends in one.
template <class... A>
void logFormatted(std::string_view format, const A&... values) {
  logFormattedList(format, {&static_cast<const LogValue&>(LogValue(values))...});
}

// Values joined by single spaces; one LF is always appended.
template <class... A>
void logValues(const A&... values) {
  logValuesList({&static_cast<const LogValue&>(LogValue(values))...});
}

// One value as the message, then the process ends with exit status 1 at once:
// no static destructor runs and no other thread is awaited.
template <class A>
[[noreturn]] void logFatal(const A& value) {
  logFatalValue(LogValue(value));
}

}  // namespace orbilet
