// orbilet-plan's command line: the options and the --from time.

#include <algorithm>
#include <chrono>

#include "base/command_line.h"
#include "plan/plan.h"
#include "plan/preview.h"
#include "plan/time_text.h"

namespace orbilet {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// A cursor over the --from text.
class TimeReader {
 public:
  // Keeps only a view, so the text passed in must outlive the reader.
  explicit TimeReader(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }

  // Moves on only when `c` is next, so a failed call leaves the cursor in place and the caller can
  // try another character, as the sign of the offset does with '+' and then '-'.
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
    // Digits read before a failure stay consumed, so a caller has to give up on nullopt rather
    // than try again. No call asks for more than four digits, which keeps the value at 9999 or
    // below.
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

// What the text says before any time zone is applied. `local` becomes a real instant only in
// parsePlanTime, and `offset` stays empty when the text gives none.
struct TimeFields {
  sys_seconds local;  // the local date and time, counted as if it were UTC
  std::chrono::nanoseconds fraction{0};
  std::optional<seconds> offset;
};

Expected<TimeFields> readTimeFields(std::string_view text) {
  // Built before reading starts, so that each departure from the layout returns the same message
  // with the full text in it.
  const Error layout("--from: expected 'YYYY-MM-DD HH:MM:SS', optionally with a fraction '.fff' and an offset "
                     "' +HHMM', not '" +
                     std::string(text) + "'");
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
      // A tenth digit is refused, not cut, since a nanosecond is the finest step the result can
      // hold.
      if (++digits > 9) return layout;
      nanos = nanos * 10 + *in.number(1);
    }
    // Scales the digits read to nanoseconds: ".25" gives 25 after two digits, and seven more
    // factors of ten make it 250,000,000.
    for (; digits < 9; ++digits) nanos *= 10;
    fields.fraction = std::chrono::nanoseconds(nanos);
  }
  if (in.take(' ')) {
    // Zero means neither sign was there, which is refused below together with missing digits. "
    // +0530" gives 5 * 3600 + 30 * 60 = 19800 seconds, " -0500" gives -18000.
    int sign = in.take('+') ? 1 : in.take('-') ? -1 : 0;
    std::optional<int> oh = in.number(2);
    std::optional<int> om = in.number(2);
    if (sign == 0 || !oh || !om) return layout;
    if (*oh > 23 || *om > 59) return Error("--from: no such UTC offset in '" + std::string(text) + "'");
    fields.offset = seconds(sign * (*oh * 3600 + *om * 60));
  }
  // Refuses anything left over, such as an offset written without the space before it.
  if (!in.atEnd()) return layout;

  const std::chrono::year_month_day date{std::chrono::year{*y}, std::chrono::month(unsigned(*mo)),
                                         std::chrono::day(unsigned(*d))};
  // The layout accepts any digits, so the ranges are checked here, before the date is converted:
  // ok() turns down month 13 or February 30. A leap second written as 60 is refused too.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) {
    return Error("--from: no such date and time: '" + std::string(text) + "'");
  }
  fields.local = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s);
  return fields;
}

Expected<int> readCount(const std::string& text) {
  // Also used for --changes, whose caller drops this message and writes its own.
  const Error bad("--count: expected a whole number from 0 to " + std::to_string(maxPlanCount) + ", not '" + text +
                  "'");
  // At most six digits keeps the value at 999999 or below, so the sum cannot overflow an int
  // before it is compared with the limit. Signs and spaces fail the digit check.
  if (text.empty() || text.size() > 6) return bad;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return bad;
    value = value * 10 + (c - '0');
  }
  if (value > maxPlanCount) return bad;
  return value;
}

}  // namespace

std::string planUsage() {
  // The count limit and the range of times are inserted from the values the code checks against,
  // so the help follows them when they change. The exit statuses described at the end are a
  // promise to scripts and must be kept in step by hand.
  return "Usage: orbilet-plan [--count N | --changes YEARS] [--from TIME] [--json] [FILE]\n"
         "                    [--time-limit DURATION] [--overlap allow|skip|replace]\n"
         "                    [--catch-up none|once] [--catch-up-within DURATION]\n"
         "       orbilet-plan --schedule 'M H DOM MON DOW' [--count N | --changes YEARS] [--from TIME] [--json]\n"
         "       orbilet-plan --status [--json] [FILE]\n"
         "       orbilet-plan --help | --version\n"
         "\n"
         "Reads FILE (default orbilet.ini) as the daemon loads it, prints the same\n"
         "messages, and after each scheduled task its next N activations.\n"
         "\n"
         "  --count N        activations per task, 0 to " +
         std::to_string(maxPlanCount) +
         " (default 5)\n"
         "  --from TIME      start after TIME instead of now: 'YYYY-MM-DD HH:MM:SS' in\n"
         "                   local time, optionally with '.fff' and a UTC offset\n"
         "                   ' -0500' that picks one of two repeated local times;\n"
         "                   from " +
         firstPlanTimeText() + " to " + lastPlanTimeText() +
         "\n"
         "  --schedule TEXT  preview one schedule text instead of a task file\n"
         "  --changes YEARS  instead of activations, each change of the clocks in the\n"
         "                   next YEARS (1 to 100, ending by " +
         lastPlanTimeText().substr(0, 4) +
         ") and what it does\n"
         "                   to each task\n"
         "  --status         instead, each task's last run (its start, result and how long\n"
         "                   it took, from orbilet.state beside FILE) and its next\n"
         "                   activation with the time left until it\n"
         "  --json           print one JSON document instead of the text\n"
         "  --time-limit DURATION, --overlap allow|skip|replace,\n"
         "  --catch-up none|once, --catch-up-within DURATION\n"
         "                   the tasks' settings as orbilet is given them; a task whose\n"
         "                   settings are not the defaults shows them above its preview\n"
         "  --help           print this text\n"
         "  --version        print the version and the commit it was built from\n"
         "\n"
         "Exit status: 0 every task line scheduled, 1 a line or a directive skipped, refused\n"
         "or not UTF-8, 2 a usage error or a task file that cannot be opened. With --status:\n"
         "0 the state file read, 1 it is missing, unreadable or of another file's tasks,\n"
         "2 a usage error or a task file that cannot be opened.\n";
}

Expected<PlanOptions> parsePlanArguments(const std::vector<std::string>& args) {
  PlanOptions options;
  bool fileGiven = false;
  bool optionsEnded = false;
  // The count has a default, so its value alone cannot tell whether --count was given; the
  // --status check after the loop needs to know.
  bool countGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "/?" is how Windows programs are asked for their usage; after "--" it
    // is a file's name like any other.
    if (!optionsEnded && arg == "/?") {
      options.help = true;
      continue;
    }
    // An argument shorter than two characters, such as a lone "-", is taken as a file name, and
    // after "--" so is one that starts with a dash.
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
    if (arg == "--json") {
      options.json = true;
      continue;
    }
    if (arg == "--status") {
      options.status = true;
      continue;
    }
    if (arg == "--version") {
      options.version = true;
      continue;
    }
    // Cuts "--count=3" to "--count"; without '=' the whole argument is the name. The flags above
    // are compared whole, so "--json=1" gets this far and is refused as unknown.
    const std::string name = arg.substr(0, arg.find('='));
    if (name != "--count" && name != "--from" && name != "--schedule" && name != "--changes" && !isTaskOption(name)) {
      return Error("unknown option '" + arg + "'");
    }
    // The loop steps by one argument, so when the value stands in the argument after the name, `i`
    // has to move past it here, or the value would be read as a task file.
    const std::optional<std::string> given = optionValue(args, i);
    if (!given) return Error(name + " needs a value");
    const std::string& value = *given;
    if (name == "--count") {
      Expected<int> count = readCount(value);
      if (!count) return count.error();
      options.count = *count;
      countGiven = true;
    } else if (name == "--from") {
      // Kept as text, because reading it takes a time zone, which this function does not have;
      // parsePlanTime does that work.
      options.from = value;
    } else if (name == "--changes") {
      Expected<int> years = readCount(value);
      // Refusing 0 lets a `changeYears` above zero stand for "--changes was given" in the check
      // below.
      if (!years || *years < 1 || *years > 100) {
        return Error("--changes: expected a number of years from 1 to 100, not '" + value + "'");
      }
      options.changeYears = *years;
    } else if (isTaskOption(name)) {
      if (Status bad = setTaskOption(options.defaults, name, value); !bad.ok()) return bad.error();
    } else {
      // The name check above lets only --schedule come this far.
      options.schedule = value;
    }
  }
  // Conflicts are checked after the loop, so the order of the arguments makes no difference.
  if (options.schedule && fileGiven) return Error("--schedule takes no task file");
  if (options.status) {
    // The first option in this list that was given is the one named in the error, whatever its
    // place on the command line.
    for (const auto& [given, name] :
         {std::pair{countGiven, "--count"}, std::pair{options.changeYears > 0, "--changes"},
          std::pair{options.from.has_value(), "--from"}, std::pair{options.schedule.has_value(), "--schedule"}}) {
      if (given) return Error(std::string("--status takes no ") + name + ": it shows the next run from now");
    }
  }
  return options;
}

Expected<Instant> parsePlanTime(std::string_view text, const TimeZone& zone) {
  // Works in three steps: read the fields, find the instants at which the zone's clocks show that
  // local time, then pick one of them.
  Expected<TimeFields> fields = readTimeFields(text);
  if (!fields) return fields.error();
  const std::string shown(text);
  // The end is exclusive: a time equal to `planLocalEnd` is already outside. The fraction plays no
  // part, as `local` holds whole seconds.
  if (fields->local < planLocalBegin || fields->local >= planLocalEnd) {
    return Error("--from: '" + shown + "' is outside " + planRangeText());
  }
  const std::vector<Occurrence> found = occurrences(fields->local, zone);
  if (found.empty()) return Error("--from: the local time '" + shown + "' does not exist (the clocks skip it)");
  // Without an offset the first occurrence found is used, also when the clocks show the time
  // twice.
  const Occurrence* chosen = &found.front();
  if (fields->offset) {
    auto match =
        std::find_if(found.begin(), found.end(), [&](const Occurrence& o) { return o.offset == *fields->offset; });
    // An offset only selects among the occurrences and never converts the time. Where the clocks
    // stand at -0400, a time given with +0000 is refused even if it occurs just once, and the
    // message lists the offsets that would fit.
    if (match == found.end()) {
      std::string offsets;
      for (const Occurrence& o : found) offsets += (offsets.empty() ? "" : " or ") + offsetText(o.offset);
      return Error("--from: the local time of '" + shown + "' has the UTC offset " + offsets + " here");
    }
    chosen = &*match;
  }
  // The occurrences were looked up for a whole second, so the fraction is added back at the end.
  return Instant(chosen->instant) + fields->fraction;
}

}  // namespace orbilet
