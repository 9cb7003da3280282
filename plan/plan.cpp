#include "plan/plan.h"

#include <chrono>
#include <ostream>

#include "base/version.h"
#include "plan/plan_output.h"
#include "plan/plan_status.h"
#include "plan/preview.h"
#include "plan/time_text.h"
#include "schedule/match_schedule.h"
#include "schedule/white_space.h"

namespace orbilet {
namespace {

using std::chrono::floor;
using std::chrono::seconds;
using std::chrono::sys_seconds;

int usageError(std::ostream& err, const Error& error) {
  err << "orbilet-plan: " << error.text() << "\n\n" << planUsage();
  return 2;
}

// --schedule: the activations of one schedule text, taken exactly as a task
// line would hand it on: five fields joined by single spaces. A zone prefix or
// a descriptor line never gets this far from a task file, so it is not
// previewed either.
int planSchedule(const PlanOptions& options, const PlanSettings& settings, std::ostream& out, std::ostream& err) {
  const std::vector<std::string_view> fields = splitFields(*options.schedule);
  if (fields.size() != 5) {
    return usageError(err,
                      Error("--schedule: expected the five fields 'M H DOM MON DOW', not '" + *options.schedule + "'"));
  }
  std::string scheduleText(fields[0]);
  for (std::size_t i = 1; i < fields.size(); ++i) scheduleText.append(" ").append(fields[i]);
  const std::unique_ptr<PlanOutput> output =
      options.json ? jsonOutput(settings, std::nullopt, out) : textOutput(settings, out);
  Expected<MatchSchedule> schedule = parseSchedule(scheduleText);
  const int status = schedule ? 0 : 1;
  if (schedule) {
    output->task({std::nullopt, scheduleText, std::nullopt, *schedule, options.defaults});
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
    std::string scheduleText, command;
    MatchSchedule schedule;
    TaskSettings settings;
  };
  std::optional<Registered> registered;
  const int count =
      readTaskLines(
          **file,
          [&](const std::string& scheduleText, const std::string& command, const TaskSettings& taskSettings) -> Status {
            Expected<MatchSchedule> schedule = parseSchedule(scheduleText);
            if (!schedule) return schedule.error();
            registered = Registered{scheduleText, command, *schedule, taskSettings};
            return Status::success();
          },
          [&](const std::string& message, std::optional<long long> line) {
            ++messages;
            output->message(message, line);
            if (registered) {
              output->task(
                  {line, registered->scheduleText, registered->command, registered->schedule, registered->settings});
              registered.reset();
            }
          },
          options.file, options.defaults)
          .registered;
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
  if (options.version) {
    out << versionText("orbilet-plan") << '\n';
    return 0;
  }
  if (options.status) return planStatus(options, context, out, err);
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
