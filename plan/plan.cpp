#include "plan/plan.h"

#include <algorithm>
#include <chrono>
#include <ostream>

#include "base/command_line.h"
#include "plan/plan_output.h"
#include "plan/preview.h"
#include "plan/time_text.h"
#include "schedule/match_schedule.h"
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

// The first and the last local time orbilet-plan takes.
std::string firstPlanTimeText() { return dateTimeText(planLocalBegin); }
std::string lastPlanTimeText() { return dateTimeText(planLocalEnd - seconds(1)); }

// "the local times orbilet-plan takes: 1700-01-01 00:00:00 to 2200-12-31 23:59:59".
std::string planRangeText() {
  return "the local times orbilet-plan takes: " + firstPlanTimeText() + " to " + lastPlanTimeText();
}

// The local time of an instant, in a sys_seconds.
sys_seconds localTime(Instant t, const TimeZone& zone) {
  const sys_seconds whole = floor<seconds>(t);
  return whole + zone.periodAt(whole).offset;
}

void printLine(std::ostream& out, std::string_view text) {
  out << text;
  if (text.empty() || text.back() != '\n') out << '\n';
}

// "2025-03-09 02:30" of a local time.
std::string minuteText(sys_seconds local) { return dateTimeText(local).substr(0, 16); }

// "02:30" of a local time.
std::string clockText(sys_seconds local) { return minuteText(local).substr(11); }

// "2025-03-09" of a local time.
std::string dateText(sys_seconds local) { return minuteText(local).substr(0, 10); }

// "02:30" of a local time on `date`; "2011-12-31 00:00" of one on another.
std::string clockTextOn(sys_seconds local, std::string_view date) {
  return dateText(local) == date ? clockText(local) : minuteText(local);
}

// "forward from 02:00 to 03:00 (-0500 to -0400)"; with the dates when the
// two local times fall on different ones, as in Apia at the end of 2011:
// "forward from 2011-12-30 00:00 to 2011-12-31 00:00 (-1000 to +1400)".
std::string changeText(const ClockChange& change) {
  const bool oneDate = dateText(change.localBefore()) == dateText(change.localAfter());
  const auto shown = [&](sys_seconds local) { return oneDate ? clockText(local) : minuteText(local); };
  return std::string(change.forward() ? "forward" : "back") + " from " + shown(change.localBefore()) + " to " +
         shown(change.localAfter()) + " (" + offsetText(change.before) + " to " + offsetText(change.after) + ")";
}

// "02:00-02:59" of the first and last of some local times (the first alone
// when there is one), each with its date when not both fall on `date`.
std::string runsText(const std::vector<sys_seconds>& locals, std::string_view date) {
  const sys_seconds first = locals.front(), last = locals.back();
  const bool onDate = dateText(first) == date && dateText(last) == date;
  std::string text = onDate ? clockText(first) : minuteText(first);
  if (locals.size() > 1) text += "-" + (onDate ? clockText(last) : minuteText(last));
  return text;
}

// The lines for the local times a change forward skips: one each, or one
// for all of a gap of an hour or more that skips more than one.
void printSkipped(const SkippedRuns& skipped, std::string_view indent, std::ostream& out) {
  const std::string change = "clocks go " + changeText(skipped.change);
  const std::vector<sys_seconds>& locals = skipped.locals;
  if (locals.size() > 1 && skipped.change.after - skipped.change.before >= hours(1)) {
    out << indent << minuteText(locals.front()) << '-' << clockTextOn(locals.back(), dateText(locals.front()))
        << " skipped (" << locals.size() << " runs): " << change << '\n';
  } else {
    for (sys_seconds local : locals) out << indent << minuteText(local) << " skipped: " << change << '\n';
  }
}

// The next activations, with the local times that changes of the clocks skip
// in between; "none" when the schedule has no further activation.
void printActivations(const ActivationPreview& preview, const TimeZone& zone, std::string_view indent,
                      std::ostream& out) {
  for (const auto& entry : preview.entries) {
    if (const auto* skipped = std::get_if<SkippedRuns>(&entry)) {
      printSkipped(*skipped, indent, out);
      continue;
    }
    const PlannedRun& run = std::get<PlannedRun>(entry);
    out << indent << formatActivation(run.at, zone);
    if (run.repeated != 0) out << "  repeated (" << run.repeated << " of 2)";
    out << '\n';
  }
  if (preview.ended) out << indent << "none\n";
  if (preview.pastPlanEnd) out << indent << "more after " << lastPlanTimeText() << ", the last local time shown\n";
}

// Each change of the clocks and what it does to the schedule: the runs it
// skips (forward) or runs twice (back), or none.
void printChanges(const std::vector<ChangeEffect>& effects, std::string_view indent, std::ostream& out) {
  for (const ChangeEffect& effect : effects) {
    const ClockChange& change = effect.change;
    const std::string date = dateText(change.localBefore());
    out << indent << date << " clocks go " << changeText(change) << ": ";
    if (effect.runs.empty()) {
      out << "no effect\n";
      continue;
    }
    out << (change.forward() ? "skips " : "doubles ") << effect.runs.size()
        << (effect.runs.size() == 1 ? " run" : " runs") << " (" << runsText(effect.runs, date) << ")\n";
  }
  if (effects.empty()) out << indent << "no clock changes\n";
}

// The text: what the load says, each task's preview below its message.
class TextOutput final : public PlanOutput {
 public:
  TextOutput(const PlanSettings& settings, std::ostream& out) : settings_(settings), out_(out) {}

  void message(const std::string& text, std::optional<long long>) override { printLine(out_, text); }

  void task(const PlanTask& task) override {
    const std::string_view indent = task.line ? "  " : "";
    const PlanOptions& options = settings_.options;
    if (options.changeYears > 0) {
      printChanges(changeEffects(task.parsed, settings_.from, settings_.from + std::chrono::years(options.changeYears),
                                 settings_.zone),
                   indent, out_);
    } else {
      printActivations(previewActivations(task.parsed, settings_.from, options.count, settings_.zone), settings_.zone,
                       indent, out_);
    }
  }

  void end(int) override {}

 private:
  PlanSettings settings_;
  std::ostream& out_;
};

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
  return "Usage: orbilet-plan [--count N | --changes YEARS] [--from TIME] [--json] [FILE]\n"
         "       orbilet-plan --schedule 'M H DOM MON DOW' [--count N | --changes YEARS] [--from TIME] [--json]\n"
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
         "                   from " + firstPlanTimeText() + " to " + lastPlanTimeText() + "\n"
         "  --schedule TEXT  preview one schedule text instead of a task file\n"
         "  --changes YEARS  instead of activations, each change of the clocks in the\n"
         "                   next YEARS (1 to 100, ending by " +
         lastPlanTimeText().substr(0, 4) +
         ") and what it does\n"
         "                   to each task\n"
         "  --json           print one JSON document instead of the text\n"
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
    if (arg == "--json") {
      options.json = true;
      continue;
    }
    const std::string name = arg.substr(0, arg.find('='));
    if (name != "--count" && name != "--from" && name != "--schedule" && name != "--changes") {
      return Error("unknown option '" + arg + "'");
    }
    const std::optional<std::string> given = optionValue(args, i);
    if (!given) return Error(name + " needs a value");
    const std::string& value = *given;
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
  const std::string shown(text);
  if (fields->local < planLocalBegin || fields->local >= planLocalEnd) {
    return Error("--from: '" + shown + "' is outside " + planRangeText());
  }
  const std::vector<Occurrence> found = occurrences(fields->local, zone);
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
  return dateTimeText(local) + " " + offsetText(offset) + " " +
         weekdays[std::chrono::weekday(floor<days>(local)).c_encoding()];
}

std::unique_ptr<PlanOutput> textOutput(const PlanSettings& settings, std::ostream& out) {
  return std::make_unique<TextOutput>(settings, out);
}

namespace {

// --schedule: the activations of one schedule text, taken exactly as a task
// line would hand it on: five fields joined by single spaces. A zone prefix or
// a descriptor line never gets this far from a task file, so it is not
// previewed either.
int planSchedule(const PlanOptions& options, const PlanSettings& settings, std::ostream& out, std::ostream& err) {
  const std::vector<std::string_view> fields = splitFields(*options.schedule);
  if (fields.size() != 5) {
    return usageError(err, Error("--schedule: expected the five fields 'M H DOM MON DOW', not '" +
                                 *options.schedule + "'"));
  }
  std::string cronSpec(fields[0]);
  for (std::size_t i = 1; i < fields.size(); ++i) cronSpec.append(" ").append(fields[i]);
  const std::unique_ptr<PlanOutput> output =
      options.json ? jsonOutput(settings, std::nullopt, out) : textOutput(settings, out);
  Expected<MatchSchedule> schedule = parseSchedule(cronSpec);
  const int status = schedule ? 0 : 1;
  if (schedule) {
    output->task({std::nullopt, cronSpec, std::nullopt, *schedule});
  } else {
    output->message(schedule.error().text(), std::nullopt);
  }
  output->end(status);
  return status;
}

// A task file: the messages of a load, each scheduled task followed by its
// activations.
int planTaskFile(const PlanOptions& options, const PlanSettings& settings, const PlanContext& context,
                 std::ostream& out, std::ostream& err) {
  Expected<std::unique_ptr<ByteSource>> file = context.open(options.file);
  if (!file) {
    const std::string warning = "Warning: Could not open " + options.file + ": " + file.error().text();
    err << warning << '\n';
    // A program reading the JSON learns of it there too.
    if (options.json) {
      const std::unique_ptr<PlanOutput> output = jsonOutput(settings, options.file, out);
      output->message(warning, std::nullopt);
      output->end(2);
    }
    return 2;
  }
  const std::unique_ptr<PlanOutput> output =
      options.json ? jsonOutput(settings, options.file, out) : textOutput(settings, out);
  // A load reports exactly one message per task it registers; anything else
  // it reports (a skipped or refused line, a long line, a read error) makes
  // the file not clean.
  int messages = 0;
  struct Registered {
    std::string cronSpec, command;
    MatchSchedule schedule;
  };
  std::optional<Registered> registered;
  const int count = readTaskLines(
      **file,
      [&](const std::string& cronSpec, const std::string& command) -> Status {
        Expected<MatchSchedule> schedule = parseSchedule(cronSpec);
        if (!schedule) return schedule.error();
        registered = Registered{cronSpec, command, *schedule};
        return std::nullopt;
      },
      [&](const std::string& message, std::optional<long long> line) {
        ++messages;
        output->message(message, line);
        if (registered) {
          output->task({line, registered->cronSpec, registered->command, registered->schedule});
          registered.reset();
        }
      });
  output->message("Successfully loaded " + std::to_string(count) + " tasks.", std::nullopt);
  const int status = messages == count ? 0 : 1;
  output->end(status);
  return status;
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
  const sys_seconds fromLocal = localTime(from, context.zone);
  // parsePlanTime refuses a --from outside the range; the machine's clock may
  // be set anywhere.
  if (fromLocal < planLocalBegin || fromLocal >= planLocalEnd) {
    return usageError(err, Error("the time now, " + dateTimeText(fromLocal) + ", is outside " + planRangeText() +
                                 "; give --from"));
  }
  if (options.changeYears > 0) {
    // In whole seconds, which hold any span asked for: an Instant may not.
    const sys_seconds until = floor<seconds>(from) + std::chrono::years(options.changeYears);
    if (until + context.zone.periodAt(until).offset >= planLocalEnd) {
      return usageError(err, Error("--changes " + std::to_string(options.changeYears) + ": the span from " +
                                   dateTimeText(fromLocal) + " ends past " + lastPlanTimeText() +
                                   ", the last local time orbilet-plan takes"));
    }
  }
  const PlanSettings settings{options, from, context.zone};
  if (options.schedule) return planSchedule(options, settings, out, err);
  return planTaskFile(options, settings, context, out, err);
}

}  // namespace orbilet
