#include "cluster/spread.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/utf.h"
#include "cluster/base64.h"
#include "cluster/sha256.h"

namespace orbilet {
namespace {

using Json = nlohmann::json;

std::string dumped(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

void frame(std::string& into, std::string_view part) {
  into += std::to_string(part.size());
  into += ':';
  into += part;
}

}  // namespace

std::string nodesPrefix(std::string_view clusterName) {
  std::string prefix = "orbilet/";
  prefix += clusterName;
  prefix += "/nodes/";
  return prefix;
}

std::string nodeKey(std::string_view clusterName, std::string_view node) {
  return nodesPrefix(clusterName) + std::string(node);
}

std::string nodeValue(std::string_view node, std::string_view instance) {
  return dumped(Json{{"node", std::string(node)}, {"instance", std::string(instance)}});
}

std::string prefixRangeBody(std::string_view prefix) {
  std::string end(prefix);
  // The prefixes here end in '/', never in a byte of 0xff.
  end.back() = static_cast<char>(end.back() + 1);
  return dumped(Json{{"key", base64Encode(prefix)}, {"range_end", base64Encode(end)}, {"keys_only", true}});
}

std::string putBody(std::string_view key, std::string_view value, std::int64_t lease) {
  return dumped(Json{{"key", base64Encode(key)}, {"value", base64Encode(value)}, {"lease", std::to_string(lease)}});
}

Expected<std::vector<std::string>> readNodeNames(int status, std::string_view body, std::string_view prefix) {
  if (Status read = readAnyAnswer(status, body); !read.ok()) return read.error();
  const Json json = Json::parse(body, nullptr, false);
  std::vector<std::string> names;
  // No key at all is answered without "kvs".
  if (!json.contains("kvs")) return names;
  const std::string what = "the answer to the read of the nodes ";
  if (!json["kvs"].is_array()) return Error(what + "has no list of keys: " + escapedText(body.substr(0, 200)));
  for (const Json& kv : json["kvs"]) {
    const Json key = kv.is_object() ? kv.value("key", Json()) : Json();
    std::optional<std::string> bytes = key.is_string() ? base64Decode(key.get<std::string>()) : std::nullopt;
    if (!bytes) return Error(what + "has a key that is not base64: " + escapedText(body.substr(0, 200)));
    if (!bytes->starts_with(prefix) || bytes->size() == prefix.size()) {
      return Error(what + "has a key outside " + escapedText(prefix) + ": " + escapedText(*bytes));
    }
    names.push_back(bytes->substr(prefix.size()));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> rankNodes(std::string_view taskKey, ClaimInstant activation, std::vector<std::string> nodes) {
  std::string framed;
  frame(framed, taskKey);
  frame(framed, utcSecondsText(activation));
  std::vector<std::pair<std::string, std::string>> weighed;  // (digest, node)
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  for (std::string& node : nodes) {
    std::string bytes = framed;
    frame(bytes, node);
    weighed.emplace_back(sha256Hex(bytes), std::move(node));
  }
  // Two names give the same digest never in practice; the names still
  // order them alike everywhere.
  std::sort(weighed.begin(), weighed.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  std::vector<std::string> ranked;
  for (auto& [digest, node] : weighed) ranked.push_back(std::move(node));
  return ranked;
}

std::chrono::milliseconds holdBeforeClaim(const std::vector<std::string>& ranked, std::string_view self,
                                          std::chrono::milliseconds perRank) {
  const auto at = std::find(ranked.begin(), ranked.end(), self);
  return perRank * static_cast<std::int64_t>(at - ranked.begin());
}

}  // namespace orbilet
