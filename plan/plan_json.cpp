// orbilet-plan --json: one JSON document, its values written by the JSON
// library (escaping, and U+FFFD for bytes that are not UTF-8), its outline
// here, so that each task is written as soon as it is previewed:
//
//   {
//     "file": "orbilet.ini",                   (null for --schedule)
//     "zone": "America/New_York (EST/EDT)",
//     "from": "2025-03-08T12:00:00-05:00",
//     "count": 5,                              (or "changeYears": N)
//     "tasks": [ ... ],                         (each with "timeLimit": seconds or null, "overlap",
//                                               "catchUp", "catchUpWithin": seconds)
//     "messages": [ {"line": 2, "text": "..."}, ... ],
//     "exitStatus": 1
//   }

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>

#include "plan/plan_json.h"
#include "plan/plan_output.h"
#include "plan/preview.h"
#include "plan/time_text.h"

namespace orbilet {
namespace {

using Json = PlanJson;
using std::chrono::floor;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// "2025-03-09T02:30:00" of a date and time counted as if it were UTC.
std::string dateTime(sys_seconds t) { return dateTimeText(t, 'T'); }

// "-04:00", "+05:30"; "-04:56:02" for an offset with seconds.
std::string isoOffset(seconds offset) { return offsetText(offset, ":"); }

// ".25" of an instant a quarter second past a whole second; nothing on a
// whole second.
std::string fractionText(Instant t) {
  long long nanos = (t - floor<seconds>(t)).count();
  if (nanos == 0) return "";
  int digits = 9;
  while (nanos % 10 == 0) {
    nanos /= 10;
    --digits;
  }
  char text[16];
  std::snprintf(text, sizeof text, ".%0*lld", digits, nanos);
  return text;
}

std::string localText(Instant t, const TimeZone& zone) { return planLocalText(t, zone); }

std::string utcText(Instant t) { return planUtcText(t); }

Json changeJson(const ClockChange& change) {
  return Json{{"utc", utcText(change.at)},
              {"direction", change.forward() ? "forward" : "back"},
              {"from", dateTime(change.localBefore()) + isoOffset(change.before)},
              {"to", dateTime(change.localAfter()) + isoOffset(change.after)}};
}

// Local times without an offset: ones that do not exist, or exist twice.
Json localTimes(const std::vector<sys_seconds>& locals) {
  Json list = Json::array();
  for (sys_seconds local : locals) list.push_back(dateTime(local));
  return list;
}

Json lineJson(std::optional<long long> line) { return line ? Json(*line) : Json(nullptr); }

// A plain value as the library writes it.
std::string scalarText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Appends `value`, standing `depth` spaces in: an object or array that holds
// only plain values on one line, any other with each member on a line of its
// own, two spaces further in.
void write(std::string& out, const Json& value, int depth) {
  if (!value.is_structured()) {
    out += scalarText(value);
    return;
  }
  if (value.empty()) {
    out += value.is_object() ? "{}" : "[]";
    return;
  }
  const bool flat = std::none_of(value.begin(), value.end(), [](const Json& v) { return v.is_structured(); });
  out += value.is_object() ? '{' : '[';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ',';
    if (!flat) {
      out += '\n';
      out.append(depth + 2, ' ');
    } else if (!first) {
      out += ' ';
    }
    if (value.is_object()) out += scalarText(Json(it.key())) + ": ";
    write(out, *it, depth + 2);
    first = false;
  }
  if (!flat) {
    out += '\n';
    out.append(depth, ' ');
  }
  out += value.is_object() ? '}' : ']';
}

std::string dump(const Json& value, int depth) { return planJsonText(value, depth); }

class JsonOutput final : public PlanOutput {
 public:
  JsonOutput(const PlanSettings& settings, std::optional<std::string> file, std::ostream& out)
      : settings_(settings), out_(out), messages_(Json::array()) {
    const PlanOptions& options = settings.options;
    out_ << "{\n  \"file\": " << dump(file ? Json(*file) : Json(nullptr), 2)
         << ",\n  \"zone\": " << dump(Json(settings.zone.name()), 2)
         << ",\n  \"from\": " << dump(Json(localText(settings.from, settings.zone)), 2);
    if (options.changeYears > 0) {
      out_ << ",\n  \"changeYears\": " << options.changeYears;
    } else {
      out_ << ",\n  \"count\": " << options.count;
    }
    out_ << ",\n  \"tasks\": [";
  }

  void message(const std::string& text, std::optional<long long> line) override {
    messages_.push_back(Json{{"line", lineJson(line)}, {"text", text}});
  }

  void task(const PlanTask& task) override {
    Json entry{{"line", lineJson(task.line)},
               {"schedule", task.schedule},
               {"command", task.command ? Json(*task.command) : Json(nullptr)},
               {"timeLimit", task.settings.timeLimit ? Json(task.settings.timeLimit->count()) : Json(nullptr)},
               {"overlap", std::string(overlapText(task.settings.overlap))},
               {"catchUp", std::string(catchUpText(task.settings.catchUp))},
               {"catchUpWithin", task.settings.catchUpWithin.count()}};
    const PlanOptions& options = settings_.options;
    if (options.changeYears > 0) {
      entry["changes"] = changes(task.parsed);
    } else {
      addActivations(entry, task.parsed);
    }
    out_ << (tasks_++ == 0 ? "\n    " : ",\n    ") << dump(entry, 4);
  }

  void end(int exitStatus) override {
    out_ << (tasks_ == 0 ? "]" : "\n  ]") << ",\n  \"messages\": " << dump(messages_, 2)
         << ",\n  \"exitStatus\": " << exitStatus << "\n}\n";
  }

 private:
  void addActivations(Json& entry, const MatchSchedule& schedule) const {
    const ActivationPreview preview =
        previewActivations(schedule, settings_.from, settings_.options.count, settings_.zone);
    Json activations = Json::array();
    Json skipped = Json::array();
    for (const auto& item : preview.entries) {
      if (const auto* run = std::get_if<PlannedRun>(&item)) {
        activations.push_back(Json{{"local", localText(run->at, settings_.zone)},
                                   {"utc", utcText(run->at)},
                                   {"repeated", run->repeated == 0 ? Json(nullptr) : Json(run->repeated)}});
        continue;
      }
      const SkippedRuns& gap = std::get<SkippedRuns>(item);
      skipped.push_back(Json{{"change", changeJson(gap.change)}, {"runs", localTimes(gap.locals)}});
    }
    entry["activations"] = std::move(activations);
    entry["ended"] = preview.ended;
    entry["skipped"] = std::move(skipped);
  }

  Json changes(const MatchSchedule& schedule) const {
    const Instant until = settings_.from + std::chrono::years(settings_.options.changeYears);
    Json list = Json::array();
    for (const ChangeEffect& effect : changeEffects(schedule, settings_.from, until, settings_.zone)) {
      const char* what = effect.runs.empty() ? "none" : effect.change.forward() ? "skips" : "doubles";
      list.push_back(Json{{"change", changeJson(effect.change)}, {"effect", what}, {"runs", localTimes(effect.runs)}});
    }
    return list;
  }

  PlanSettings settings_;
  std::ostream& out_;
  Json messages_;
  int tasks_ = 0;
};

}  // namespace

std::string planJsonText(const PlanJson& value, int depth) {
  std::string out;
  write(out, value, depth);
  return out;
}

std::string planLocalText(Instant t, const TimeZone& zone) {
  const sys_seconds whole = floor<seconds>(t);
  const seconds offset = zone.periodAt(whole).offset;
  return dateTime(whole + offset) + fractionText(t) + isoOffset(offset);
}

std::string planUtcText(Instant t) { return dateTime(floor<seconds>(t)) + fractionText(t) + "Z"; }

std::unique_ptr<PlanOutput> jsonOutput(const PlanSettings& settings, std::optional<std::string> file,
                                       std::ostream& out) {
  return std::make_unique<JsonOutput>(settings, std::move(file), out);
}

}  // namespace orbilet
