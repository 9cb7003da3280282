#include "launch/environment_block.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "base/utf.h"

namespace orbilet {

namespace {

// Code units in code point order, ASCII letters as capitals: surrogates
// (D800-DFFF) belong after E000-FFFF.
std::uint32_t sortWeight(char16_t unit) {
  if (unit >= u'a' && unit <= u'z') return unit - u'a' + u'A';
  // D800-DFFF moves up to F800-FFFF and the next line moves E000-FFFF down to D800-F7FF, so the
  // ranges trade places without overlapping.
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit + 0x2000;
  if (unit >= 0xE000) return unit - 0x800;
  return unit;
}

char16_t upperAscii16(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// A leading '=' belongs to the name, so the search then starts at index 1. An entry without a
// further '=' is all name.
std::u16string environmentName(const std::u16string& entry) {
  std::size_t end = entry.find(u'=', entry.empty() || entry[0] != u'=' ? 0 : 1);
  return entry.substr(0, end);
}

std::u16string_view sortKey(const std::u16string& entry) {
  return std::u16string_view(entry).substr(0, entry.find(u'='));
}

}  // namespace

std::vector<std::u16string> splitEnvironmentBlock(const char16_t* block) {
  std::vector<std::u16string> entries;
  while (block != nullptr && *block != u'\0') {
    entries.emplace_back(block);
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
  // Maps each folded name to the index of its last entry; of "Path=a" and "PATH=b" the second
  // alone passes the test below.
  std::unordered_map<std::u16string, std::size_t> last;
  for (std::size_t i = 0; i < entries.size(); ++i) last[folded(environmentName(entries[i]))] = i;
  std::vector<std::u16string> kept;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (last[folded(environmentName(entries[i]))] == i) kept.push_back(entries[i]);
  }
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

std::vector<std::string> withVariables(const std::vector<std::string>& entries,
                                       const std::vector<std::pair<std::string, std::string>>& variables) {
  std::vector<std::string> names;
  std::vector<std::string> added;
  for (const auto& [name, value] : variables) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it != names.end()) {
      added[static_cast<std::size_t>(it - names.begin())] = name + "=" + value;
    } else {
      names.push_back(name);
      added.push_back(name + "=" + value);
    }
  }
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (std::find(names.begin(), names.end(), name) == names.end()) out.push_back(entry);
  }
  out.insert(out.end(), added.begin(), added.end());
  return out;
}

std::vector<std::u16string> appendVariables(std::vector<std::u16string> entries,
                                            const std::vector<std::pair<std::string, std::string>>& variables) {
  for (const auto& [name, value] : variables) entries.push_back(utf8ToUtf16(name + "=" + value));
  return entries;
}

}  // namespace orbilet
