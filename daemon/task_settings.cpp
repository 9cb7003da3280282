/*
 * Turns option values and directive text into task settings, and settings back into text.
 * Command-line options and directive lines share the same value parsers, so a value is refused in
 * the same words in both, and each caller puts its own option or key name in front. A directive is
 * first read into a record of just the keys it names, then laid over a copy of the defaults. The
 * functions keep no state between calls, and a refusal comes back as an Error result.
 */
#include "daemon/task_settings.h"

#include <string>
#include <vector>

#include "base/utf.h"
#include "schedule/white_space.h"

namespace orbilet {
namespace {

struct Unit {
  char name;
  long long seconds;
};
// Largest unit first: parseDuration takes an index in this table as the unit's rank, so the order
// of the rows is the order it demands of the text.
constexpr Unit units[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string quoted(std::string_view text) {
  std::string out = "'";
  out += escapedText(text);
  out += '\'';
  return out;
}

}  // namespace

Expected<std::chrono::seconds> parseDuration(std::string_view text) {
  const std::string shown = quoted(text);
  const Error form("a duration such as 90s, 45m, 2h, 3d or 1h30m, not " + shown);
  const Error tooLong("a duration of at most " + std::to_string(maxDuration.count() / 86400) + "d, not " + shown);
  if (text.empty()) return form;
  long long total = 0;
  bool over = false;
  std::size_t nextUnit = 0;  // the units before this one have passed
  std::size_t i = 0;
  while (i < text.size()) {
    // Each round needs a digit first, which refuses "-5m", "h" and the second unit of "1hm".
    if (!isDigit(text[i])) return form;
    // Digits past the longest duration are still read, so that a unit after
    // them is checked, but not added up.
    long long number = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
      // The check comes before the multiplication, so number stays below about ten times
      // maxDuration and cannot overflow however many digits follow.
      if (number > maxDuration.count()) {
        over = true;
      } else {
        number = number * 10 + (text[i] - '0');
      }
    }
    if (i == text.size()) return form;
    const char name = text[i++];
    std::size_t u = 0;
    while (u < std::size(units) && units[u].name != name) ++u;
    if (u == std::size(units)) return form;
    // A repeated unit fails here as well as a misplaced one: after the h of "1h30m" nextUnit is 2,
    // so m (index 2) passes, while another h (index 1) would not.
    if (u < nextUnit) return Error("a duration with its units in the order d, h, m, s, each once, not " + shown);
    nextUnit = u + 1;
    // Dividing the limit avoids a product that could overflow: for days the bound is 315360000 /
    // 86400 = 3650, so "3651d" is over. Since total and the new product are each at most
    // maxDuration when added, the sum fits too.
    if (number > maxDuration.count() / units[u].seconds) over = true;
    if (!over) total += number * units[u].seconds;
    over = over || total > maxDuration.count();
  }
  // Told only once the whole text has been read, so a malformed text is reported for its form even
  // when a number in it is too large.
  if (over) return tooLong;
  if (total == 0) return Error("a duration longer than zero, not " + shown);
  return std::chrono::seconds(total);
}

// Smaller units are written even when zero, so 5400 s gives "1h30m0s". parseDuration reads the
// result back to the same value for any duration from 1 s to maxDuration.
std::string durationText(std::chrono::seconds duration) {
  const long long all = duration.count();
  const long long hours = all / 3600, minutes = all % 3600 / 60, seconds = all % 60;
  if (hours != 0) return std::to_string(hours) + "h" + std::to_string(minutes) + "m" + std::to_string(seconds) + "s";
  if (minutes != 0) return std::to_string(minutes) + "m" + std::to_string(seconds) + "s";
  return std::to_string(seconds) + "s";
}

// Compares with overlapText, so each word is spelled in one place. The match is exact, case
// included; a new enumerator has to join this list as well as the switch.
Expected<Overlap> parseOverlap(std::string_view text) {
  for (Overlap o : {Overlap::allow, Overlap::skip, Overlap::replace}) {
    if (text == overlapText(o)) return o;
  }
  return Error("allow, skip or replace, not " + quoted(text));
}

std::string_view overlapText(Overlap overlap) {
  switch (overlap) {
    case Overlap::allow:
      return "allow";
    case Overlap::skip:
      return "skip";
    case Overlap::replace:
      return "replace";
  }
  return "allow";
}

Expected<CatchUp> parseCatchUp(std::string_view text) {
  for (CatchUp c : {CatchUp::none, CatchUp::once}) {
    if (text == catchUpText(c)) return c;
  }
  return Error("none or once, not " + quoted(text));
}

std::string_view catchUpText(CatchUp catchUp) { return catchUp == CatchUp::once ? "once" : "none"; }

bool isTaskOption(std::string_view option) {
  return option == "--time-limit" || option == "--overlap" || option == "--catch-up" || option == "--catch-up-within";
}

// The value is parsed before anything is assigned, so a refusal leaves settings as they were. An
// option given again replaces the earlier value. Unlike the directive, --time-limit does not take
// "none".
Status setTaskOption(TaskSettings& settings, std::string_view option, std::string_view value) {
  const std::string name(option);
  if (option == "--time-limit") {
    Expected<std::chrono::seconds> limit = parseDuration(value);
    if (!limit) return Error(name + ": " + limit.error().text());
    settings.timeLimit = *limit;
  } else if (option == "--overlap") {
    Expected<Overlap> overlap = parseOverlap(value);
    if (!overlap) return Error(name + ": " + overlap.error().text());
    settings.overlap = *overlap;
  } else if (option == "--catch-up") {
    Expected<CatchUp> catchUp = parseCatchUp(value);
    if (!catchUp) return Error(name + ": " + catchUp.error().text());
    settings.catchUp = *catchUp;
  } else if (option == "--catch-up-within") {
    Expected<std::chrono::seconds> within = parseDuration(value);
    if (!within) return Error(name + ": " + within.error().text());
    settings.catchUpWithin = *within;
  } else {
    return Error("unknown option '" + name + "'");
  }
  return Status::success();
}

// The values left out have to match the initial values in TaskSettings, since a reader starting
// from those sees no option for them. If a default changes there, the condition here must follow.
std::vector<std::string> taskOptionArguments(const TaskSettings& defaults) {
  std::vector<std::string> args;
  if (defaults.timeLimit) args.insert(args.end(), {"--time-limit", durationText(*defaults.timeLimit)});
  if (defaults.overlap != Overlap::allow)
    args.insert(args.end(), {"--overlap", std::string(overlapText(defaults.overlap))});
  if (defaults.catchUp != CatchUp::none)
    args.insert(args.end(), {"--catch-up", std::string(catchUpText(defaults.catchUp))});
  if (defaults.catchUpWithin != defaultCatchUpWithin)
    args.insert(args.end(), {"--catch-up-within", durationText(defaults.catchUpWithin)});
  return args;
}

TaskSettings Directive::over(const TaskSettings& base) const {
  TaskSettings settings = base;
  // The flag decides, not the optional: with a base limit of 2h, time-limit=none sets the flag
  // with an empty timeLimit and so lifts the limit, while a directive without the key keeps 2h.
  if (setsTimeLimit) settings.timeLimit = timeLimit;
  if (overlap) settings.overlap = *overlap;
  if (catchUp) settings.catchUp = *catchUp;
  if (catchUpWithin) settings.catchUpWithin = *catchUpWithin;
  return settings;
}

Expected<Directive> readDirective(std::string_view rest) {
  const std::vector<std::string_view> items = splitFields(rest);
  if (items.empty()) return Error("no settings after '" + std::string(directivePrefix) + "'");
  Directive directive;
  for (std::string_view item : items) {
    // Splits at the first '=', so any later one belongs to the value. An empty value, as in
    // "overlap=", gets through here and is refused by the value's parser.
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) return Error("expected key=value, not " + quoted(item));
    const std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "time-limit") {
      if (directive.setsTimeLimit) return Error("time-limit given twice");
      // Set before the value is looked at, so that "none", which leaves timeLimit empty, still
      // counts as given and a second time-limit is refused.
      directive.setsTimeLimit = true;
      if (value == "none") continue;
      Expected<std::chrono::seconds> limit = parseDuration(value);
      if (!limit) return Error("time-limit: " + limit.error().text());
      directive.timeLimit = *limit;
    } else if (key == "overlap") {
      if (directive.overlap) return Error("overlap given twice");
      Expected<Overlap> overlap = parseOverlap(value);
      if (!overlap) return Error("overlap: " + overlap.error().text());
      directive.overlap = *overlap;
    } else if (key == "catch-up") {
      if (directive.catchUp) return Error("catch-up given twice");
      Expected<CatchUp> catchUp = parseCatchUp(value);
      if (!catchUp) return Error("catch-up: " + catchUp.error().text());
      directive.catchUp = *catchUp;
    } else if (key == "catch-up-within") {
      if (directive.catchUpWithin) return Error("catch-up-within given twice");
      Expected<std::chrono::seconds> within = parseDuration(value);
      if (!within) return Error("catch-up-within: " + within.error().text());
      directive.catchUpWithin = *within;
    } else {
      return Error("unknown key " + quoted(key) + " (the keys are time-limit, overlap, catch-up and catch-up-within)");
    }
  }
  return directive;
}

Expected<TaskSettings> parseDirective(std::string_view rest, const TaskSettings& defaults) {
  Expected<Directive> directive = readDirective(rest);
  if (!directive) return directive.error();
  return directive->over(defaults);
}

}  // namespace orbilet
