#include "daemon/log.h"

#include <cstdio>
#include <functional>
#include <utility>

#include "base/mutex.h"
#include "base/no_destructor.h"
#include "daemon/log_output.h"

namespace orbilet {
namespace {

// Where lines go instead of standard error (empty for standard error), and
// the lock that keeps lines whole. Never destroyed: runs on detached threads
// may still log while static destructors run after main has returned.
struct LogSink {
  Mutex mu;
  std::function<void(std::string_view)> write GUARDED_BY(mu);
};

LogSink& sink() {
  static NoDestructor<LogSink> theSink;
  return *theSink;
}

void appendTwoDigits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

std::string formatMessage(std::string_view format, std::initializer_list<const LogValue*> values) {
  std::size_t size = format.size();
  for (const LogValue* v : values) size += v->text().size();
  std::string out;
  out.reserve(size);
  auto next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size() && next != values.end()) {
      char verb = format[i + 1];
      if (verb == 's' || verb == 'v' || verb == 'd') {
        out.append((*next)->text());
        ++next;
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
  bool addNewline = alwaysNewline || message.empty() || message.back() != '\n';
  line.reserve(line.size() + message.size() + 1);
  line.append(message);
  if (addNewline) line.push_back('\n');
  return line;
}

void writeLogLine(std::string_view line) {
  LogSink& to = sink();
  MutexLock hold(to.mu);
  if (to.write) {
    to.write(line);
  } else {
    writeStandardError(line);
  }
}

void setLogWriter(std::function<void(std::string_view line)> write) {
  LogSink& to = sink();
  MutexLock hold(to.mu);
  to.write = std::move(write);
}

LogTime currentLogTime() { return localNow(); }

void logFormattedList(std::string_view format, std::initializer_list<const LogValue*> values) {
  LogTime now = currentLogTime();
  writeLogLine(buildLogLine(now, formatMessage(format, values), false));
}

void logOwnedMessage(HeadroomText message) {
  LogTime now = currentLogTime();
  const bool addNewline = message.empty() || message.text().back() != '\n';
  message.prepend({formatHeader(now)});
  if (addNewline) message.push_back('\n');
  writeLogLine(message.text());
}

void logValuesList(std::initializer_list<const LogValue*> values) {
  LogTime now = currentLogTime();
  std::string message;
  bool first = true;
  for (const LogValue* v : values) {
    if (!first) message.push_back(' ');
    first = false;
    message.append(v->text());
  }
  writeLogLine(buildLogLine(now, message, true));
}

void logFatalValue(const LogValue& value) {
  LogTime now = currentLogTime();
  writeLogLine(buildLogLine(now, value.text(), false));
  exitNow(1);
}

}  // namespace orbilet
