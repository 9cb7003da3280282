/*
 * Builds the JSON bodies that announce and list nodes, reads the names back, and turns them into
 * an order of claims. firstNodes() walks the rankings of rankNodes() under a cap to pick the first
 * node of each task, claimOrder() puts a chosen node at the front of a ranking, and
 * holdBeforeClaim() turns a node's place there into a wait. Nothing is kept between calls:
 * machines agree because equal inputs give equal results, so a change to the hashed bytes or to a
 * sort order must reach all of them together.
 */
#include "cluster/spread.h"

#include <algorithm>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/utf.h"
#include "cluster/base64.h"
#include "cluster/sha256.h"

namespace orbilet {
namespace {

using Json = nlohmann::json;

// Bytes that are not UTF-8 become the replacement character; by default dump() would throw on
// them.
std::string dumped(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The length keeps neighbouring parts apart: "ab" and "c" give "2:ab1:c", "a" and "bc" give
// "1:a2:bc", where plain joining would give "abc" for both.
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

// `prefix` must not be empty, since its last byte is raised to make the end of the range.
std::string prefixRangeBody(std::string_view prefix) {
  std::string end(prefix);
  // The prefixes here end in '/', never in a byte of 0xff.
  end.back() = static_cast<char>(end.back() + 1);
  return dumped(Json{{"key", base64Encode(prefix)}, {"range_end", base64Encode(end)}, {"keys_only", true}});
}

std::string putBody(std::string_view key, std::string_view value, std::int64_t lease) {
  // The lease goes as a string, the JSON form of a 64-bit integer in protocol buffers; as a number
  // it could lose digits in readers that use doubles.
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
    // An entry that is no object, or has no "key", becomes null here and ends in the error below;
    // value() on a non-object would throw.
    const Json key = kv.is_object() ? kv.value("key", Json()) : Json();
    std::optional<std::string> bytes = key.is_string() ? base64Decode(key.get<std::string>()) : std::nullopt;
    if (!bytes) return Error(what + "has a key that is not base64: " + escapedText(body.substr(0, 200)));
    // The bare prefix is refused too, as it would give an empty name. One bad key fails the whole
    // read, so a caller never gets a partial list.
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
  // Sorted first because unique() drops only neighbouring duplicates.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  for (std::string& node : nodes) {
    // The task and instant are the same for each node, so their frames are built once and copied.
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

std::vector<std::string> firstNodes(const std::vector<std::string>& dueTasks, ClaimInstant activation,
                                    const std::vector<std::string>& nodes) {
  // Without nodes the answer still has one entry per task, each empty, and the division for the
  // cap is never reached.
  std::vector<std::string> first(dueTasks.size());
  if (nodes.empty()) return first;
  // The distinct tasks, each with the places it holds in dueTasks.
  std::map<std::string_view, std::vector<std::size_t>> places;
  // The map's keys, and later the tasks in `order`, are views into `dueTasks`, which must stay
  // unchanged until the end.
  for (std::size_t i = 0; i < dueTasks.size(); ++i) places[dueTasks[i]].push_back(i);
  const std::string instant = utcSecondsText(activation);
  std::vector<std::pair<std::string, std::string_view>> order;  // (digest, task)
  order.reserve(places.size());
  for (const auto& [task, at] : places) {
    std::string bytes;
    frame(bytes, task);
    frame(bytes, instant);
    order.emplace_back(sha256Hex(bytes), task);
  }
  // The order decides who gets the room left on a node, so it comes from the digests and not from
  // the order of `dueTasks`, which may differ between machines.
  std::sort(order.begin(), order.end());
  // A name given twice must not count as two nodes. With "a", "a", "b" and 6 tasks the cap would
  // be 2, leaving room for only 4.
  std::vector<std::string> distinct = nodes;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Division rounded up: 30 tasks on 3 nodes give 32 / 3 = 10, 31 tasks give 33 / 3 = 11.
  const std::size_t cap = (order.size() + distinct.size() - 1) / distinct.size();
  std::map<std::string, std::size_t> held;
  for (const auto& [digest, task] : order) {
    // The caps add up to at least the tasks, so some node has room.
    for (const std::string& node : rankNodes(task, activation, distinct)) {
      // A full node is passed over and the task falls to the next in its own ranking.
      if (held[node] >= cap) continue;
      ++held[node];
      // A task listed more than once took one unit of the cap, and its node is written at each of
      // its places.
      for (std::size_t at : places[task]) first[at] = node;
      break;
    }
  }
  return first;
}

std::vector<std::string> claimOrder(std::vector<std::string> ranked, const std::string& first) {
  const auto at = std::find(ranked.begin(), ranked.end(), first);
  if (at == ranked.end()) {
    ranked.insert(ranked.begin(), first);
  } else {
    // Moves one name and keeps the others in their ranking: "a", "b", "c" with "c" first becomes
    // "c", "a", "b". A swap would turn the last two round.
    std::rotate(ranked.begin(), at, at + 1);
  }
  return ranked;
}

std::chrono::milliseconds holdBeforeClaim(const std::vector<std::string>& ranked, std::string_view self,
                                          std::chrono::milliseconds perRank) {
  // When `self` is not found, `at` is the end, so the rank equals the number of nodes; with an
  // empty ranking that is 0, and the node claims at once.
  const auto at = std::find(ranked.begin(), ranked.end(), self);
  return perRank * static_cast<std::int64_t>(at - ranked.begin());
}

}  // namespace orbilet
