#include "launch/program_lookup.h"

#include <algorithm>

namespace orbilet {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// A name given with its extension is probed as it is first, so that it finds
// that very file ("cmd.exe" before "cmd.exe.com"); a bare name only with the
// extensions added, unless there are none. Only a dot in the last element
// counts: "C:\tools.d\cmd" has none.
bool hasExtension(std::string_view path) {
  std::size_t dot = path.rfind('.');
  std::size_t sep = path.find_last_of(":\\/");
  return dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep);
}

// Gives the first existing path in the order of the extensions, so PATHEXT order decides between
// cmd.com and cmd.exe in one directory.
std::optional<std::string> probe(const std::string& base, const std::vector<std::string>& extensions,
                                 const LookupSystem& system) {
  if (extensions.empty() || hasExtension(base)) {
    if (system.exists(base)) return base;
    if (extensions.empty()) return std::nullopt;
  }
  for (const std::string& extension : extensions) {
    std::string path = base + extension;
    if (system.exists(path)) return path;
  }
  return std::nullopt;
}

// PATH split at each ';' outside double quotes, the quotes then dropped.
std::vector<std::string> splitPathList(std::string_view list) {
  std::vector<std::string> entries;
  std::string entry;
  bool quoted = false;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      if (!entry.empty()) entries.push_back(std::move(entry));
      // The move leaves the string in an unspecified state, so it is cleared before the next entry
      // is gathered.
      entry.clear();
    } else {
      entry += c;
    }
  }
  if (!entry.empty()) entries.push_back(std::move(entry));
  return entries;
}

}  // namespace

std::vector<std::string> extensionList(const std::optional<std::string>& pathExt) {
  // Only an unset or empty value gets the defaults: ";" gives an empty list, and probe then tests
  // the bare name alone.
  if (!pathExt || pathExt->empty()) return {".com", ".exe", ".bat", ".cmd"};
  std::vector<std::string> list;
  std::size_t start = 0;
  while (start <= pathExt->size()) {
    // With no further ';' the end is the size, so the next start lies past it and the loop stops
    // after the last item.
    std::size_t end = std::min(pathExt->find(';', start), pathExt->size());
    std::string item = pathExt->substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    std::transform(item.begin(), item.end(), item.begin(), lowerAscii);
    if (item[0] != '.') item.insert(item.begin(), '.');
    list.push_back(std::move(item));
  }
  return list;
}

std::string cleanPath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  std::size_t volume = 0;
  if (p.size() >= 2 && p[1] == ':' && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z')) {
    volume = 2;
  } else if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    // \\server\share is the volume of a network path.
    std::size_t server = p.find('\\', 2);
    std::size_t share = server == std::string::npos ? std::string::npos : p.find('\\', server + 1);
    volume = share == std::string::npos ? p.size() : share;
  }
  std::string_view rest = std::string_view(p).substr(volume);
  bool rooted = !rest.empty() && rest[0] == '\\';
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    std::size_t end = std::min(rest.find('\\'), rest.size());
    std::string_view part = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = p.substr(0, volume);
  if (rooted) out += '\\';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  if (out.empty()) out += '.';
  return out;
}

bool isAbsolutePath(std::string_view path) {
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) return true;
  return path.size() >= 3 && path[1] == ':' && isSeparator(path[2]) &&
         ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z');
}

Expected<std::string> lookUpProgram(std::string_view name, const LookupSystem& system) {
  std::vector<std::string> extensions = extensionList(system.variable("PATHEXT"));
  std::string base(name);
  if (name.find_first_of(":\\/") != std::string_view::npos) {
    if (auto hit = probe(base, extensions, system)) return *hit;
    return lookupError(name, notFoundReason);
  }
  // Holds a hit that may not be run by itself. The search goes on, because a later absolute hit on
  // the same file makes the lookup succeed.
  std::optional<std::string> candidate;
  if (!system.variable("NoDefaultCurrentDirectoryInExePath")) candidate = probe(base, extensions, system);
  for (const std::string& entry : splitPathList(system.variable("PATH").value_or(""))) {
    std::optional<std::string> hit = probe(cleanPath(entry + "\\" + base), extensions, system);
    if (!hit) continue;
    // Must come before the absolute test: a different file ends the search at once, whether its
    // own path is relative or absolute.
    if (candidate && !system.sameFile(*candidate, *hit)) return lookupError(name, workingDirectoryReason);
    if (!isAbsolutePath(*hit)) {
      if (!candidate) candidate = std::move(hit);
      continue;
    }
    return *hit;
  }
  return lookupError(name, candidate ? workingDirectoryReason : notFoundReason);
}

Error lookupError(std::string_view name, std::string_view reason) {
  return Error("launch: \"" + std::string(name) + "\": " + std::string(reason));
}

}  // namespace orbilet
