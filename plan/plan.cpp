#include "plan/plan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>

#include "schedule/match_schedule.h"
#include "schedule/next_activation.h"
#include "schedule/white_space.h"

namespace orbilet {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// "+0100", "-0400"; "-045602" for an offset with seconds.
std::string offsetText(seconds offset) {
  const long long total = offset.count();
  const long long magnitude = total < 0 ? -total : total;
  char text[16];
  int n = std::snprintf(text, sizeof text, "%c%02lld%02lld", total < 0 ? '-' : '+', magnitude / 3600,
                        magnitude / 60 % 60);
  if (magnitude % 60 != 0) std::snprintf(text + n, sizeof text - n, "%02lld", magnitude % 60);
  return text;
}

// A cursor over the --from text.
class TimeReader {
 public:
  explicit TimeReader(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool peekDigit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

  // Exactly `width` decimal digits.
  std::optional<int> number(int width) {
    int value = 0;
    for (int i = 0; i < width; ++i) {
      if (!peekDigit()) return std::nullopt;
      value = value * 10 + (text_[pos_++] - '0');
    }
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct TimeFields {
  sys_seconds local;  // the local date and time, counted as if it were UTC
  std::chrono::nanoseconds fraction{0};
  std::optional<seconds> offset;
};

Expected<TimeFields> readTimeFields(std::string_view text) {
  const Error layout("--from: expected 'YYYY-MM-DD HH:MM:SS', optionally with a fraction '.fff' and an offset "
                     "' +HHMM', not '" + std::string(text) + "'");
  TimeReader in(text);
  std::optional<int> y = in.number(4);
  if (!y || !in.take('-')) return layout;
  std::optional<int> mo = in.number(2);
  if (!mo || !in.take('-')) return layout;
  std::optional<int> d = in.number(2);
  if (!d || !in.take(' ')) return layout;
  std::optional<int> h = in.number(2);
  if (!h || !in.take(':')) return layout;
  std::optional<int> mi = in.number(2);
  if (!mi || !in.take(':')) return layout;
  std::optional<int> s = in.number(2);
  if (!s) return layout;

  TimeFields fields;
  if (in.take('.')) {
    if (!in.peekDigit()) return layout;
    long long nanos = 0;
    int digits = 0;
    while (in.peekDigit()) {
      if (++digits > 9) return layout;
      nanos = nanos * 10 + *in.number(1);
    }
    for (; digits < 9; ++digits) nanos *= 10;
    fields.fraction = std::chrono::nanoseconds(nanos);
  }
  if (in.take(' ')) {
    int sign = in.take('+') ? 1 : in.take('-') ? -1 : 0;
    std::optional<int> oh = in.number(2);
    std::optional<int> om = in.number(2);
    if (sign == 0 || !oh || !om) return layout;
    if (*oh > 23 || *om > 59) return Error("--from: no such UTC offset in '" + std::string(text) + "'");
    fields.offset = seconds(sign * (*oh * 3600 + *om * 60));
  }
  if (!in.atEnd()) return layout;

  const std::chrono::year_month_day date{std::chrono::year{*y}, std::chrono::month(unsigned(*mo)),
                                         std::chrono::day(unsigned(*d))};
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) {
    return Error("--from: no such date and time: '" + std::string(text) + "'");
  }
  fields.local = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s);
  return fields;
}

struct Occurrence {
  sys_seconds instant;
  seconds offset;
};

// Every instant at which the local clock of `zone` reads `local`, earliest
// first: none in a gap, two in a repeated hour. No zone is ever more than 26
// hours from UTC, so the periods over those hours on either side hold all.
std::vector<Occurrence> occurrences(sys_seconds local, const TimeZone& zone) {
  std::vector<Occurrence> found;
  const sys_seconds last = local + hours(26);
  sys_seconds at = local - hours(26);
  for (int step = 0; step < 64; ++step) {
    const ZonePeriod period = zone.periodAt(at);
    const sys_seconds instant = local - period.offset;
    if (period.begin <= instant && instant < period.end) {
      bool seen = std::any_of(found.begin(), found.end(), [&](const Occurrence& o) { return o.instant == instant; });
      if (!seen) found.push_back({instant, period.offset});
    }
    if (period.end >= last || period.end <= at) break;
    at = period.end;
  }
  std::sort(found.begin(), found.end(), [](const Occurrence& a, const Occurrence& b) { return a.instant < b.instant; });
  return found;
}

void printLine(std::ostream& out, std::string_view text) {
  out << text;
  if (text.empty() || text.back() != '\n') out << '\n';
}

// "2025-03-09 02:30" of a local time.
std::string minuteText(sys_seconds local) {
  const sys_days day = floor<days>(local);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<seconds> time{local - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d", int(date.year()), unsigned(date.month()),
                unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()));
  return text;
}

// Calls `change(before, after)` for each change of offset of `zone` at an
// instant in (after, upTo], with the periods on either side, in order.
template <class Change>
void forEachChange(const TimeZone& zone, sys_seconds after, sys_seconds upTo, Change change) {
  ZonePeriod period = zone.periodAt(after);
  while (period.end <= upTo && period.end > after) {
    const ZonePeriod next = zone.periodAt(period.end);
    if (next.offset != period.offset) change(period, next);
    if (next.end <= period.end) return;
    period = next;
  }
}

// The lines for the local times the schedule names but that the clocks skip
// at changes forward in (after, upTo]: one each, or one for all of a gap of an
// hour or more that skips more than one.
void printSkipped(const MatchSchedule& schedule, sys_seconds after, sys_seconds upTo, const TimeZone& zone,
                  std::string_view indent, std::ostream& out) {
  forEachChange(zone, after, upTo, [&](const ZonePeriod& period, const ZonePeriod& next) {
    if (next.offset < period.offset) return;
    const sys_seconds from = period.end + period.offset;
    const sys_seconds to = period.end + next.offset;
    const std::vector<sys_seconds> skipped = localMatches(schedule, from, to);
    const std::string change = "clocks go forward from " + minuteText(from).substr(11) + " to " +
                               minuteText(to).substr(11) + " (" + offsetText(period.offset) + " to " +
                               offsetText(next.offset) + ")";
    if (skipped.size() > 1 && to - from >= hours(1)) {
      out << indent << minuteText(skipped.front()) << '-' << minuteText(skipped.back()).substr(11) << " skipped ("
          << skipped.size() << " runs): " << change << '\n';
    } else {
      for (sys_seconds local : skipped) out << indent << minuteText(local) << " skipped: " << change << '\n';
    }
  });
}

// "  repeated (1 of 2)" when the local time of `t` comes twice, else nothing.
std::string repeatMark(Instant t, const TimeZone& zone) {
  const sys_seconds whole = floor<seconds>(t);
  const ZonePeriod period = zone.periodAt(whole);
  // No local time near the middle of a period is repeated.
  if (period.begin <= whole - hours(26) && whole + hours(26) < period.end) return "";
  const std::vector<Occurrence> found = occurrences(whole + period.offset, zone);
  if (found.size() < 2) return "";
  return found[0].instant == whole ? "  repeated (1 of 2)" : "  repeated (2 of 2)";
}

// Each change of the clocks of `zone` in (from, until] and what it does to
// the schedule: the runs it skips (forward) or runs twice (back), or none.
void printChanges(const MatchSchedule& schedule, Instant from, Instant until, const TimeZone& zone,
                  std::string_view indent, std::ostream& out) {
  bool any = false;
  forEachChange(zone, floor<seconds>(from), floor<seconds>(until), [&](const ZonePeriod& period,
                                                                       const ZonePeriod& next) {
    any = true;
    const bool forward = next.offset > period.offset;
    const sys_seconds before = period.end + period.offset;
    const sys_seconds after = period.end + next.offset;
    const std::vector<sys_seconds> hit =
        forward ? localMatches(schedule, before, after) : localMatches(schedule, after, before);
    out << indent << minuteText(before).substr(0, 10) << " clocks go " << (forward ? "forward" : "back") << " from "
        << minuteText(before).substr(11) << " to " << minuteText(after).substr(11) << " ("
        << offsetText(period.offset) << " to " << offsetText(next.offset) << "): ";
    if (hit.empty()) {
      out << "no effect\n";
      return;
    }
    out << (forward ? "skips " : "doubles ") << hit.size() << (hit.size() == 1 ? " run" : " runs") << " ("
        << minuteText(hit.front()).substr(11);
    if (hit.size() > 1) out << '-' << minuteText(hit.back()).substr(11);
    out << ")\n";
  });
  if (!any) out << indent << "no clock changes\n";
}

// The next `count` activations, each found from the one before as the runner
// does after an expiry, with the local times that changes of the clocks skip
// in between; "none" when the schedule has no further activation.
void printActivations(const MatchSchedule& schedule, Instant from, int count, const TimeZone& zone,
                      std::string_view indent, std::ostream& out) {
  Instant reference = from;
  for (int i = 0; i < count; ++i) {
    std::optional<Instant> next = nextActivation(schedule, reference, zone);
    if (!next) {
      out << indent << "none\n";
      return;
    }
    printSkipped(schedule, floor<seconds>(reference), floor<seconds>(*next), zone, indent, out);
    out << indent << formatActivation(*next, zone) << repeatMark(*next, zone) << '\n';
    reference = *next;
  }
}

// What the options ask to show of one schedule: its next activations, or
// what the clock changes of the years ahead do to it.
void printPlan(const MatchSchedule& schedule, Instant from, const PlanOptions& options, const TimeZone& zone,
               std::string_view indent, std::ostream& out) {
  if (options.changeYears > 0) {
    printChanges(schedule, from, from + std::chrono::years(options.changeYears), zone, indent, out);
  } else {
    printActivations(schedule, from, options.count, zone, indent, out);
  }
}

Expected<int> readCount(const std::string& text) {
  const Error bad("--count: expected a whole number from 0 to " + std::to_string(maxPlanCount) + ", not '" + text +
                  "'");
  if (text.empty() || text.size() > 6) return bad;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return bad;
    value = value * 10 + (c - '0');
  }
  if (value > maxPlanCount) return bad;
  return value;
}

int usageError(std::ostream& err, const Error& error) {
  err << "orbilet-plan: " << error.text() << "\n\n" << planUsage();
  return 2;
}

}  // namespace

std::string planUsage() {
  return "Usage: orbilet-plan [--count N | --changes YEARS] [--from TIME] [FILE]\n"
         "       orbilet-plan --schedule 'M H DOM MON DOW' [--count N | --changes YEARS] [--from TIME]\n"
         "\n"
         "Reads FILE (default orbilet.ini) as the daemon loads it, prints the same\n"
         "messages, and after each scheduled task its next N activations.\n"
         "\n"
         "  --count N        activations per task, 0 to " +
         std::to_string(maxPlanCount) +
         " (default 5)\n"
         "  --from TIME      start after TIME instead of now: 'YYYY-MM-DD HH:MM:SS' in\n"
         "                   local time, optionally with '.fff' and a UTC offset\n"
         "                   ' -0500' that picks one of two repeated local times\n"
         "  --schedule TEXT  preview one schedule text instead of a task file\n"
         "  --changes YEARS  instead of activations, each change of the clocks in the\n"
         "                   next YEARS (1 to 100) and what it does to each task\n"
         "  --help           print this text\n"
         "\n"
         "Exit status: 0 every task line scheduled, 1 a line skipped or refused,\n"
         "2 a usage error or a task file that cannot be opened.\n";
}

Expected<PlanOptions> parsePlanArguments(const std::vector<std::string>& args) {
  PlanOptions options;
  bool fileGiven = false;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      if (fileGiven) return Error("more than one task file given: '" + options.file + "' and '" + arg + "'");
      options.file = arg;
      fileGiven = true;
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      continue;
    }
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    if (name != "--count" && name != "--from" && name != "--schedule" && name != "--changes") {
      return Error("unknown option '" + arg + "'");
    }
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Error(name + " needs a value");
    }
    if (name == "--count") {
      Expected<int> count = readCount(value);
      if (!count) return count.error();
      options.count = *count;
    } else if (name == "--from") {
      options.from = value;
    } else if (name == "--changes") {
      Expected<int> years = readCount(value);
      if (!years || *years < 1 || *years > 100) {
        return Error("--changes: expected a number of years from 1 to 100, not '" + value + "'");
      }
      options.changeYears = *years;
    } else {
      options.schedule = value;
    }
  }
  if (options.schedule && fileGiven) return Error("--schedule takes no task file");
  return options;
}

Expected<Instant> parsePlanTime(std::string_view text, const TimeZone& zone) {
  Expected<TimeFields> fields = readTimeFields(text);
  if (!fields) return fields.error();
  const std::vector<Occurrence> found = occurrences(fields->local, zone);
  const std::string shown(text);
  if (found.empty()) return Error("--from: the local time '" + shown + "' does not exist (the clocks skip it)");
  const Occurrence* chosen = &found.front();
  if (fields->offset) {
    auto match = std::find_if(found.begin(), found.end(), [&](const Occurrence& o) { return o.offset == *fields->offset; });
    if (match == found.end()) {
      std::string offsets;
      for (const Occurrence& o : found) offsets += (offsets.empty() ? "" : " or ") + offsetText(o.offset);
      return Error("--from: the local time of '" + shown + "' has the UTC offset " + offsets + " here");
    }
    chosen = &*match;
  }
  return Instant(chosen->instant) + fields->fraction;
}

std::string formatActivation(Instant t, const TimeZone& zone) {
  static const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const sys_seconds whole = floor<seconds>(t);
  const seconds offset = zone.periodAt(whole).offset;
  const sys_seconds local = whole + offset;
  const sys_days day = floor<days>(local);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<seconds> time{local - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d %s %s", int(date.year()), unsigned(date.month()),
                unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()),
                int(time.seconds().count()), offsetText(offset).c_str(),
                weekdays[std::chrono::weekday(day).c_encoding()]);
  return text;
}

namespace {

// --schedule: the activations of one schedule text, taken exactly as a task
// line would hand it on: five fields joined by single spaces. A zone prefix or
// a descriptor line never gets this far from a task file, so it is not
// previewed either.
int planSchedule(const PlanOptions& options, Instant from, const PlanContext& context, std::ostream& out,
                 std::ostream& err) {
  const std::vector<std::string_view> fields = splitFields(*options.schedule);
  if (fields.size() != 5) {
    return usageError(err, Error("--schedule: expected the five fields 'M H DOM MON DOW', not '" +
                                 *options.schedule + "'"));
  }
  std::string cronSpec(fields[0]);
  for (std::size_t i = 1; i < fields.size(); ++i) cronSpec.append(" ").append(fields[i]);
  Expected<MatchSchedule> schedule = parseSchedule(cronSpec);
  if (!schedule) {
    printLine(out, schedule.error().text());
    return 1;
  }
  printPlan(*schedule, from, options, context.zone, "", out);
  return 0;
}

// A task file: the messages of a load, each scheduled task followed by its
// activations.
int planTaskFile(const PlanOptions& options, Instant from, const PlanContext& context, std::ostream& out,
                 std::ostream& err) {
  Expected<std::unique_ptr<ByteSource>> file = context.open(options.file);
  if (!file) {
    err << "Warning: Could not open " << options.file << ": " << file.error().text() << '\n';
    return 2;
  }
  // A load reports exactly one message per task it registers; anything else
  // it reports (a skipped or refused line, a long line, a read error) makes
  // the file not clean.
  int messages = 0;
  std::optional<MatchSchedule> registered;
  const int count = readTaskLines(
      **file,
      [&](const std::string& cronSpec, const std::string&) -> Status {
        Expected<MatchSchedule> schedule = parseSchedule(cronSpec);
        if (!schedule) return schedule.error();
        registered = *schedule;
        return std::nullopt;
      },
      [&](const std::string& message) {
        ++messages;
        printLine(out, message);
        if (registered) {
          printPlan(*registered, from, options, context.zone, "  ", out);
          registered.reset();
        }
      });
  out << "Successfully loaded " << count << " tasks.\n";
  return messages == count ? 0 : 1;
}

}  // namespace

int runPlan(const std::vector<std::string>& args, const PlanContext& context, std::ostream& out, std::ostream& err) {
  Expected<PlanOptions> parsed = parsePlanArguments(args);
  if (!parsed) return usageError(err, parsed.error());
  const PlanOptions& options = *parsed;
  if (options.help) {
    out << planUsage();
    return 0;
  }
  Instant from = context.now;
  if (options.from) {
    Expected<Instant> at = parsePlanTime(*options.from, context.zone);
    if (!at) return usageError(err, at.error());
    from = *at;
  }
  if (options.schedule) return planSchedule(options, from, context, out, err);
  return planTaskFile(options, from, context, out, err);
}

}  // namespace orbilet
