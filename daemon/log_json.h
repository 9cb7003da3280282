#pragma once
// The JSON format of the log: one object a line,
//
//   {"time":"2027-01-04T03:10:00.004+01:00","level":"info","event":"executing",
//    "message":"Executing: backup.cmd","command":"backup.cmd","schedule":"*/5 * * * *"}
//
// (on one line): the moment of the line in local time with milliseconds and
// the UTC offset, the level, the event's name, its message, then its fields
// in their order, each under its own name. A text field is a JSON string, a
// number a JSON number, a yes or no true or false, and a moment a string as
// "time" is, with the offset of the zone it is shown in.
//
// Strings are escaped as JSON wants them: '"' and '\' with a backslash, the
// control characters U+0000 to U+001F as \b \f \n \r \t or \u00XX, and DEL
// as \u007f; every other character is kept as its UTF-8 bytes. Bytes that
// are not UTF-8 become U+FFFD, one for each longest run of bytes that begins
// a character but does not complete one (an overlong form, a surrogate or a
// code point past U+10FFFF completes none), as the Unicode standard
// recommends. So a line always holds valid UTF-8 and valid JSON, and never a
// raw line end but the one that ends it.

#include <string>
#include <string_view>

#include "daemon/log.h"

namespace orbilet {

// Appends `text` to `out` as a JSON string, quotes included. The time taken
// and the bytes appended are linear in the size of `text` (at most six bytes
// out per byte in).
void appendJsonString(std::string& out, std::string_view text);

// "2027-01-04T03:10:00.004+01:00": the local time `time` with its
// milliseconds and its offset from UTC ("Z" never: "+00:00").
std::string rfc3339Text(const LogTime& time);

// The same for a moment shown with `utcOffset`, to the millisecond.
std::string rfc3339Text(LogField::Moment at, std::chrono::seconds utcOffset);

// The whole line of `event` at `time`, ending in its one LF.
std::string jsonLogLine(const LogTime& time, const LogEvent& event);

}  // namespace orbilet
