#include "daemon/state_file.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/utc_text.h"
#include "base/utf.h"
#include "cluster/base64.h"
#include "daemon/task_file.h"
#include "metrics/file_replace.h"

namespace orbilet {
namespace {

// Insertion order kept, so that a task reads schedule, command, times.
using Json = nlohmann::ordered_json;

// A state file of 10,000 tasks is some megabytes.
constexpr std::size_t mostStateBytes = 64 * 1024 * 1024;

// The reason a task entry cannot be read, or none when `state` has it all.
std::optional<std::string> readTask(const Json& entry, std::size_t number, TaskState& state) {
  const std::string task = "task " + std::to_string(number);
  if (!entry.is_object()) return task + " is not an object";
  auto text = [&](const char* name, std::string& out) -> std::optional<std::string> {
    if (!entry.contains(name)) return task + " has no \"" + name + "\"";
    if (!entry[name].is_string()) return task + "'s \"" + name + "\" is not a text";
    out = entry[name].get<std::string>();
    return std::nullopt;
  };
  auto time = [&](const char* name, Instant& out) -> std::optional<std::string> {
    std::string written;
    if (std::optional<std::string> missing = text(name, written)) return missing;
    const std::optional<Instant> instant = parseUtcText(written);
    if (!instant) return task + "'s \"" + name + "\" is not a time: '" + escapedText(written) + "'";
    out = *instant;
    return std::nullopt;
  };
  if (std::optional<std::string> failed = text("schedule", state.task.scheduleText)) return failed;
  if (entry.contains("commandBase64") && !entry.contains("command")) {
    std::string encoded;
    if (std::optional<std::string> failed = text("commandBase64", encoded)) return failed;
    std::optional<std::string> bytes = base64Decode(encoded);
    if (!bytes) return task + "'s \"commandBase64\" is not base64";
    state.task.command = std::move(*bytes);
  } else if (std::optional<std::string> failed = text("command", state.task.command)) {
    return failed;
  }
  if (std::optional<std::string> failed = time("lastDue", state.lastDue)) return failed;
  if (entry.contains("lastRun")) {
    const Json& run = entry["lastRun"];
    const std::string what = task + "'s \"lastRun\"";
    if (!run.is_object()) return what + " is not an object";
    LastRun last;
    for (auto [name, out] : {std::pair{"start", &last.start}, std::pair{"end", &last.end}}) {
      if (!run.contains(name) || !run[name].is_string()) return what + " has no \"" + name + "\" text";
      const std::string written = run[name].get<std::string>();
      const std::optional<Instant> instant = parseUtcText(written);
      if (!instant) return what + "'s \"" + name + "\" is not a time: '" + escapedText(written) + "'";
      *out = *instant;
    }
    if (run.contains("exitCode") && !run["exitCode"].is_null()) {
      const Json& code = run["exitCode"];
      if (!code.is_number_unsigned() || code.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return what + "'s \"exitCode\" is not an exit code";
      }
      last.exitCode = code.get<std::uint32_t>();
    }
    if (!run.contains("result") || !run["result"].is_string()) return what + " has no \"result\" text";
    // A result that a later orbilet knows and this one does not is passed
    // over, as an unknown member is.
    if (std::optional<RunOutcome> outcome = runOutcomeOf(run["result"].get<std::string>())) {
      last.outcome = *outcome;
      state.lastRun = last;
    }
  }
  // None for a task first loaded.
  if (entry.contains("lastStart")) {
    Instant start;
    if (std::optional<std::string> failed = time("lastStart", start)) return failed;
    state.lastStart = start;
  }
  return std::nullopt;
}

constexpr std::pair<RunOutcome, std::string_view> outcomeTexts[] = {
    {RunOutcome::ok, "ok"},           {RunOutcome::failed, "failed"},
    {RunOutcome::ended, "ended"},     {RunOutcome::notStarted, "not started"},
    {RunOutcome::skipped, "skipped"},
};

}  // namespace

std::string_view runOutcomeText(RunOutcome outcome) {
  for (const auto& [known, text] : outcomeTexts) {
    if (known == outcome) return text;
  }
  return "failed";
}

std::optional<RunOutcome> runOutcomeOf(std::string_view text) {
  for (const auto& [known, name] : outcomeTexts) {
    if (name == text) return known;
  }
  return std::nullopt;
}

RunOutcome runOutcome(const RunResult& result) {
  if (result.ended) return RunOutcome::ended;
  if (result.exitCode) return result.error.ok() && *result.exitCode == 0 ? RunOutcome::ok : RunOutcome::failed;
  if (result.error.ok()) return RunOutcome::ok;
  // A command that could not be started says so first ("start PATH: ..."),
  // as the launch words it; one ended by a signal or whose end was not
  // learnt ran.
  const std::string& text = result.error.error().text();
  return text.starts_with("start ") || text.starts_with("launch: ") ? RunOutcome::notStarted : RunOutcome::failed;
}

std::string renderState(const StateSource& source) {
  // Made in one piece of about its size: a text of megabytes grown by
  // doubling leaves its smaller pieces in the heap after it is gone.
  std::size_t size = 64;
  source([&](const TaskState& state) {
    size += state.task.scheduleText.size() + state.task.command.size() + (state.lastRun ? 200 : 96);
  });
  // One task a line, for whoever reads the file.
  std::string out;
  out.reserve(size);
  out += "{\"version\":" + std::to_string(stateFormatVersion) + ",\"tasks\":[";
  bool first = true;
  source([&](const TaskState& state) {
    Json entry;
    entry["schedule"] = state.task.scheduleText;
    if (isValidUtf8(state.task.command)) {
      entry["command"] = state.task.command;
    } else {
      entry["commandBase64"] = base64Encode(state.task.command);
    }
    entry["lastDue"] = utcText(state.lastDue, false);
    if (state.lastStart) entry["lastStart"] = utcText(*state.lastStart, true);
    if (const std::optional<LastRun>& run = state.lastRun) {
      Json last;
      last["start"] = utcText(run->start, true);
      last["end"] = utcText(run->end, true);
      last["exitCode"] = run->exitCode ? Json(*run->exitCode) : Json(nullptr);
      last["result"] = runOutcomeText(run->outcome);
      entry["lastRun"] = std::move(last);
    }
    out += first ? "\n" : ",\n";
    first = false;
    out += entry.dump(-1, ' ', false, Json::error_handler_t::replace);
  });
  out += "\n]}\n";
  return out;
}

std::string renderState(const std::vector<TaskState>& tasks) {
  return renderState([&](const std::function<void(const TaskState&)>& each) {
    for (const TaskState& state : tasks) each(state);
  });
}

Expected<std::vector<TaskState>> readState(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error("it is empty");
  Json json;
  try {
    json = Json::parse(text);
  } catch (const Json::parse_error& error) {
    // A file cut short breaks off at its end.
    if (error.byte > text.size()) return Error("it is not JSON (it breaks off at its end)");
    return Error("it is not JSON (unreadable from byte " + std::to_string(error.byte) + ")");
  }
  if (!json.is_object()) return Error("it is JSON but not an object");
  if (!json.contains("version") || !json["version"].is_number_integer()) return Error("it names no format version");
  const Json& version = json["version"];
  if (version != stateFormatVersion) {
    return Error("it is in format version " + version.dump() + ", and this orbilet reads version " +
                 std::to_string(stateFormatVersion));
  }
  if (!json.contains("tasks") || !json["tasks"].is_array()) return Error("it holds no list of tasks");
  std::vector<TaskState> tasks;
  tasks.reserve(json["tasks"].size());
  std::size_t number = 0;
  for (const Json& entry : json["tasks"]) {
    TaskState state;
    if (std::optional<std::string> failed = readTask(entry, ++number, state)) return Error(*failed);
    tasks.push_back(std::move(state));
  }
  return tasks;
}

Expected<std::vector<TaskState>> loadStateFile(const std::string& path) {
  Expected<std::unique_ptr<ByteSource>> file = openTaskFileOnce(path);
  if (!file) return file.error();
  Expected<std::string> text = readWholeText(**file, mostStateBytes);
  if (!text) return text.error();
  return readState(*text);
}

std::string stateReadWarning(const Error& error) {
  return "Warning: Could not read " + std::string(stateFileName) + ": " + error.text() +
         "; runs missed while orbilet was not running are not known";
}

StateRecords::StateRecords(std::function<void()> changed) : changed_(std::move(changed)) {}

void StateRecords::changed() {
  if (changed_) changed_();
}

void StateRecords::restore(const std::vector<TaskState>& tasks) {
  MutexLock hold(mu_);
  tasks_.clear();
  // Identical task lines share a key: the one done with the latest counts.
  for (const TaskState& state : tasks) {
    auto [it, fresh] = tasks_.try_emplace(state.task, state);
    if (!fresh && state.lastDue >= it->second.lastDue) it->second = state;
  }
}

std::optional<TaskState> StateRecords::find(const StateKey& task) const {
  MutexLock hold(mu_);
  auto it = tasks_.find(task);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

void StateRecords::follow(StateSource source) {
  {
    MutexLock hold(mu_);
    source_ = std::move(source);
    // The runs the file held stay known, unless a run has ended since.
    for (const auto& [key, state] : tasks_) {
      if (state.lastRun) runs_.try_emplace(key, KeptRun{*state.lastRun, visits_});
    }
    tasks_.clear();
  }
  changed();
}

void StateRecords::touched() { changed(); }

void StateRecords::ran(const StateKey& task, const LastRun& run) {
  {
    MutexLock hold(mu_);
    // Marked as seen by the visit under way, if one is, which may have
    // passed the task by already.
    // A run that began before the one kept and ended after it (overlap=allow)
    // is not the last run.
    auto [it, fresh] = runs_.try_emplace(task, KeptRun{run, visits_});
    if (!fresh && run.start >= it->second.run.start) it->second = KeptRun{run, visits_};
  }
  changed();
}

std::optional<LastRun> StateRecords::runOf(const StateKey& task) const {
  auto it = runs_.find(task);
  if (it == runs_.end()) return std::nullopt;
  it->second.seen = visits_;
  return it->second.run;
}

void StateRecords::visit(const std::function<void(const TaskState&)>& each) const {
  MutexLock visiting(visitMu_);
  StateSource source;
  {
    MutexLock hold(mu_);
    ++visits_;
    if (!source_) {
      for (const auto& [key, state] : tasks_) {
        if (runs_.empty()) {
          each(state);
          continue;
        }
        TaskState withRun = state;
        if (std::optional<LastRun> run = runOf(key)) withRun.lastRun = run;
        each(withRun);
      }
      return;
    }
    source = source_;
  }
  source([&](const TaskState& state) {
    std::optional<LastRun> run;
    {
      MutexLock hold(mu_);
      run = runOf(state.task);
    }
    if (!run) return each(state);
    TaskState withRun = state;
    withRun.lastRun = run;
    each(withRun);
  });
  // The runs of tasks that have left the state; a run that ended during
  // this visit was kept with the visit's number and stays.
  MutexLock hold(mu_);
  std::erase_if(runs_, [&](const auto& kept) REQUIRES(mu_) { return kept.second.seen < visits_; });
}

std::vector<TaskState> StateRecords::snapshot() const {
  std::vector<TaskState> out;
  visit([&](const TaskState& state) { out.push_back(state); });
  return out;
}

MetricsFileParts stateFileParts(std::shared_ptr<const StateRecords> records, const std::string& path) {
  MetricsFileParts parts;
  parts.path = path;
  parts.name = path;
  parts.render = [records = std::move(records)] {
    return renderState([&](const std::function<void(const TaskState&)>& each) { records->visit(each); });
  };
  // Only this daemon reads the file, and only at its start, but a person
  // may be looking at it.
  parts.replace = [](const std::string& file, std::string_view text) {
    return replaceFile(file, text, std::chrono::seconds(3), FileListing::hidden);
  };
  return parts;
}

}  // namespace orbilet
