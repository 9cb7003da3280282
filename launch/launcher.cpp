/*
 * Works out which file to start, the command line and environment it gets, and the result that its
 * output and errors add up to. lookUpProgram takes its extensions from extensionList and reaches
 * the file system through the LookupSystem passed in. CaptureBuffer is fed by pairs of room and
 * commit, or by discard once room comes back empty. finishedRun then takes the text and has
 * finishedRunError report from the buffer's counters.
 */
#include "launch/launcher.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <unordered_map>

namespace orbilet {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// A '.' after the last ':', '\' or '/'.
bool hasExtension(std::string_view path) {
  std::size_t dot = path.rfind('.');
  std::size_t sep = path.find_last_of(":\\/");
  return dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep);
}

// A base that has an extension is tried as it stands and then with each extension added: "a.txt",
// "a.txt.com" and so on. One without is tried as it stands only when the extension list is empty.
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
  // Example: `"C:\a;b";D:\c` gives `C:\a;b` and `D:\c`. Empty entries are dropped, and an unclosed
  // quote makes the rest of the list one entry.
  std::vector<std::string> entries;
  std::string entry;
  bool quoted = false;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      if (!entry.empty()) entries.push_back(std::move(entry));
      entry.clear();
    } else {
      entry += c;
    }
  }
  if (!entry.empty()) entries.push_back(std::move(entry));
  return entries;
}

// Code units in code point order, ASCII letters as capitals: surrogates
// (D800-DFFF) belong after E000-FFFF.
std::uint32_t sortWeight(char16_t unit) {
  if (unit >= u'a' && unit <= u'z') return unit - u'a' + u'A';
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit + 0x2000;
  if (unit >= 0xE000) return unit - 0x800;
  return unit;
}

char16_t upperAscii16(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

std::u16string environmentName(const std::u16string& entry) {
  std::size_t end = entry.find(u'=', entry.empty() || entry[0] != u'=' ? 0 : 1);
  return entry.substr(0, end);
}

// Stops at the first '=' even when the entry starts with it, so "=C:=C:\x" has an empty key and
// sorts ahead of ordinary names. The view points into `entry`, which must outlive it.
std::u16string_view sortKey(const std::u16string& entry) {
  return std::u16string_view(entry).substr(0, entry.find(u'='));
}

}  // namespace

std::vector<std::string> extensionList(const std::optional<std::string>& pathExt) {
  if (!pathExt || pathExt->empty()) return {".com", ".exe", ".bat", ".cmd"};
  std::vector<std::string> list;
  std::size_t start = 0;
  // After the last item `end` is the size, so `start` passes it and the loop ends. "EXE;;.Bat"
  // gives ".exe" and ".bat"; ";" alone gives an empty list, not the default one.
  while (start <= pathExt->size()) {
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
    // Without a separator after the share the whole path is the volume. In "\\s\h\..\x" the volume
    // is "\\s\h", which ".." cannot remove, so the result is "\\s\h\x".
    volume = share == std::string::npos ? p.size() : share;
  }
  std::string_view rest = std::string_view(p).substr(volume);
  bool rooted = !rest.empty() && rest[0] == '\\';
  // The parts are views into `p`, which must stay unchanged until they are joined.
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    std::size_t end = std::min(rest.find('\\'), rest.size());
    std::string_view part = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the element before it, but not an earlier ".." that was kept: "..\..\x"
      // stays as it is. At a root there is nothing to remove, so "C:\.." gives "C:\".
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
  if (out.empty()) out = ".";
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
  // A hit that may not be started: the one in the working directory, else the first through a
  // relative PATH entry. It serves to refuse a different file found later and to choose the error
  // when the search ends.
  std::optional<std::string> candidate;
  if (!system.variable("NoDefaultCurrentDirectoryInExePath")) candidate = probe(base, extensions, system);
  for (const std::string& entry : splitPathList(system.variable("PATH").value_or(""))) {
    std::optional<std::string> hit = probe(cleanPath(entry + "\\" + base), extensions, system);
    if (!hit) continue;
    // Tested before the hit is known to be absolute, so a relative hit on another file ends the
    // lookup too. With one tool.exe in the working directory and another in C:\bin, the lookup
    // fails; if C:\bin is the working directory, both are the same file and the absolute path is
    // returned.
    if (candidate && !system.sameFile(*candidate, *hit)) return lookupError(name, workingDirectoryReason);
    if (!isAbsolutePath(*hit)) {
      if (!candidate) candidate = std::move(hit);
      continue;
    }
    return *hit;
  }
  return lookupError(name, candidate ? workingDirectoryReason : notFoundReason);
}

std::string quoteArgument(std::string_view argument) {
  if (argument.empty()) return "\"\"";
  bool blank = argument.find_first_of(" \t") != std::string_view::npos;
  bool special = argument.find_first_of("\"\\") != std::string_view::npos;
  if (!special) return blank ? "\"" + std::string(argument) + "\"" : std::string(argument);
  std::string out = blank ? "\"" : "";
  std::size_t backslashes = 0;
  for (char c : argument) {
    // The backslashes before the quote are already written once; as many again double them, and
    // one more escapes the quote: `a\"b` becomes `a\\\"b`.
    if (c == '"') out.append(backslashes + 1, '\\');
    backslashes = c == '\\' ? backslashes + 1 : 0;
    out += c;
  }
  if (blank) {
    // A single trailing backslash would escape the closing quote: `C:\my dir\` becomes `"C:\my
    // dir\\"`.
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string buildCommandLine(const std::vector<std::string>& arguments) {
  // Only this exact form is passed verbatim; "cmd.exe" or a further switch gets the ordinary
  // quoting below.
  if (arguments.size() == 3 && equalIgnoringCase(arguments[0], "cmd") && equalIgnoringCase(arguments[1], "/c")) {
    // The interpreter reads the rest of its line itself: escapes would reach
    // the command as they are, so the text goes in unchanged.
    return quoteArgument(arguments[0]) + " " + quoteArgument(arguments[1]) + " \"" + arguments[2] + "\"";
  }
  std::string line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) line += ' ';
    line += quoteArgument(arguments[i]);
  }
  return line;
}

bool holdsNulByte(const std::vector<std::string>& arguments) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [](const std::string& a) { return a.find('\0') != std::string::npos; });
}

std::vector<std::u16string> splitEnvironmentBlock(const char16_t* block) {
  std::vector<std::u16string> entries;
  while (block != nullptr && *block != u'\0') {
    entries.emplace_back(block);
    // The copy stopped at the entry's NUL, so one more than its size leads to the next entry, or
    // to the NUL that ends the block.
    block += entries.back().size() + 1;
  }
  return entries;
}

std::vector<std::u16string> childEnvironment(const std::vector<std::u16string>& entries,
                                             std::u16string_view systemRoot) {
  auto folded = [](std::u16string name) {
    std::transform(name.begin(), name.end(), name.begin(), upperAscii16);
    return name;
  };
  std::unordered_map<std::u16string, std::size_t> last;
  for (std::size_t i = 0; i < entries.size(); ++i) last[folded(environmentName(entries[i]))] = i;
  std::vector<std::u16string> kept;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (last[folded(environmentName(entries[i]))] == i) kept.push_back(entries[i]);
  }
  // Looked up by folded name, so an existing "SystemRoot=" entry counts. Added before the sort, so
  // that it lands in its place.
  if (!last.contains(u"SYSTEMROOT")) kept.push_back(u"SYSTEMROOT=" + std::u16string(systemRoot));
  std::stable_sort(kept.begin(), kept.end(), [](const std::u16string& a, const std::u16string& b) {
    std::u16string_view x = sortKey(a), y = sortKey(b);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                        [](char16_t p, char16_t q) { return sortWeight(p) < sortWeight(q); });
  });
  return kept;
}

std::u16string environmentBlock(const std::vector<std::u16string>& entries) {
  std::u16string block;
  for (const std::u16string& entry : entries) {
    block += entry;
    block += u'\0';
  }
  block += u'\0';
  return block;
}

std::string exitStatusText(std::uint32_t code) {
  char text[32];
  std::snprintf(text, sizeof text, code < 65536 ? "exit status %u" : "exit status 0x%x", static_cast<unsigned>(code));
  return text;
}

Error lookupError(std::string_view name, std::string_view reason) {
  return Error("launch: \"" + std::string(name) + "\": " + std::string(reason));
}

Error startError(std::string_view path, std::string_view text) {
  return Error("start " + std::string(path) + ": " + std::string(text));
}

// Offers at most scratchSize bytes, and fewer near the limit, so that committed_ cannot pass
// limit_. Once overflowed_ is set, each later call gives an empty span.
std::span<char> CaptureBuffer::room() noexcept {
  // At the limit the reader still reads, elsewhere: only a byte that comes
  // after it makes the output cut.
  if (overflowed_ || committed_ >= limit_) return {};
  const std::size_t chunk = std::min(scratchSize, limit_ - committed_);
  try {
    // Capacity is counted without captureLineRoom, which keeps that spare room free through each
    // append. The min stops the subtraction from wrapping while the string is still small.
    if (committed_ + chunk > data_.capacity() - std::min(data_.capacity(), captureLineRoom)) {
      // The next of 64 KiB, 256 KiB, 1 MiB, 4 MiB (each four times the last,
      // so that the string never rounds a request up to twice its size), then
      // the limit at once: pages are in use only once written, so a large
      // reservation costs nothing until the output fills it, and it saves
      // the copies of growing. Just enough when the memory will not have it.
      std::size_t step = 64u << 10;
      while (step < committed_ + chunk && step < (4u << 20)) step *= 4;
      // With the 64 MiB limit and 4 MiB held, the next chunk no longer fits the largest step, so
      // all 64 MiB are reserved at once.
      if (step < committed_ + chunk) step = limit_;
      const std::size_t grown = std::min(step, std::max(limit_, committed_ + chunk));
      try {
        data_.reserve(grown + captureLineRoom);
      } catch (const std::exception&) {
        // This smaller request may throw as well; the outer handler then keeps what is held and
        // marks the overflow.
        data_.reserve(committed_ + chunk + captureLineRoom);
      }
      if (data_.capacity() >= (4u << 20)) preferLargePages(data_.data(), data_.capacity());
    }
  } catch (const std::exception&) {
    overflowed_ = true;
    return {};
  }
  // Reads go to a small buffer that stays in the cache and are appended
  // from there: the text is written once, with no clearing before each read.
  return {scratch_, chunk};
}

// `size` must not exceed the span room() just gave: a larger append could allocate, and an
// exception leaving a noexcept function ends the process.
void CaptureBuffer::commit(std::size_t size) noexcept {
  // Within the capacity reserved by room(): nothing is allocated.
  data_.append(scratch_, size);
  committed_ += size;
  read_ += size;
}

void CaptureBuffer::discard(std::size_t size) noexcept {
  if (size == 0) return;
  read_ += size;
  if (overflowed_) return;
  // The cause is read from the state: at the limit the output is cut, below it memory must have
  // run out, so discard belongs only after an empty room(). With a limit of 10, appending 12 bytes
  // commits 10, discards 2 and sets cut_.
  if (committed_ >= limit_) {
    cut_ = true;
  } else {
    overflowed_ = true;
  }
}

void CaptureBuffer::append(const char* data, std::size_t size) noexcept {
  while (size > 0) {
    std::span<char> space = room();
    if (space.empty()) return discard(size);
    std::size_t part = std::min(size, space.size());
    std::copy(data, data + part, space.data());
    commit(part);
    data += part;
    size -= part;
  }
}

std::string CaptureBuffer::take() noexcept {
  data_.resize(committed_);
  // kept() is 0 until this line runs. The counters and flags other than committed_ stay as they
  // are for the error text.
  kept_ = committed_;
  committed_ = 0;
  return std::move(data_);
}

Status finishedRunError(Status waitError, Status readError, const CaptureBuffer& capture) {
  if (capture.overflowed() || capture.cut()) {
    const std::string why = capture.overflowed() ? "output too large to hold in memory"
                                                  : "output too large, cut at " + std::to_string(capture.limit()) +
                                                        " bytes";
    std::string text =
        why + ": read " + std::to_string(capture.bytesRead()) + " bytes, kept " + std::to_string(capture.kept());
    // Exit status 1 with 12 bytes read at a limit of 10 gives "exit status 1; output too large,
    // cut at 10 bytes: read 12 bytes, kept 10".
    return Error(waitError ? waitError->text() + "; " + text : text);
  }
  return waitError ? waitError : readError;
}

RunResult finishedRun(Status waitError, Status readError, CaptureBuffer& capture) {
  // Has to come first: take() sets the kept count that finishedRunError prints, which would
  // otherwise read 0.
  std::string out = capture.take();
  Status error = finishedRunError(std::move(waitError), std::move(readError), capture);
  return {std::move(out), std::move(error)};
}

RunResult runGuarded(const std::function<RunResult()>& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    return {{}, Error(std::string("launch: ") + e.what())};
  }
}

}  // namespace orbilet
