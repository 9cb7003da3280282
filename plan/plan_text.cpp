// orbilet-plan's text: what the load says, each task's preview below its
// message.

#include <chrono>
#include <ostream>

#include "plan/plan_output.h"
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
  if (locals.size() > 1) {
    text += '-';
    text += onDate ? clockText(last) : minuteText(last);
  }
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
    const TaskSettings& own = task.settings;
    const TaskSettings builtIn;
    const bool runs = own.timeLimit != builtIn.timeLimit || own.overlap != builtIn.overlap;
    const bool catchUp = own.catchUp != builtIn.catchUp || own.catchUpWithin != builtIn.catchUpWithin;
    if (runs || catchUp) {
      out_ << indent;
      if (runs) {
        out_ << "time-limit=" << (own.timeLimit ? durationText(*own.timeLimit) : "none")
             << " overlap=" << overlapText(own.overlap);
      }
      if (catchUp) {
        out_ << (runs ? " " : "") << "catch-up=" << catchUpText(own.catchUp)
             << " catch-up-within=" << durationText(own.catchUpWithin);
      }
      out_ << '\n';
    }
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

}  // namespace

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

}  // namespace orbilet
