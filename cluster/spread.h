#pragma once
// The runs of a fleet spread over its live machines: each machine announces
// itself under the fleet's nodes, and every machine ranks the nodes it sees
// for each activation of each task the same way and shares the tasks due at
// an instant evenly among them; a task's first node claims at once, the
// others after a hold per rank. etcd's transaction still decides who runs:
// the ranking only orders the claims. No system call here: the keys, the
// bodies, the reading of the answers, the ranking, the shares and the hold.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cluster/claim.h"

namespace orbilet {

// "orbilet/<clusterName>/nodes/": the keys of the fleet's announced nodes.
// No task key is "nodes" (task keys are 64 hex digits), so none lies under
// it.
std::string nodesPrefix(std::string_view clusterName);
// "orbilet/<clusterName>/nodes/<node>": held by the node while it lives, on
// a lease of its own.
std::string nodeKey(std::string_view clusterName, std::string_view node);
// {"node":...,"instance":...}: who announced itself (see claimValue).
std::string nodeValue(std::string_view node, std::string_view instance);

inline constexpr std::string_view rangePath = "/v3/kv/range";
inline constexpr std::string_view putPath = "/v3/kv/put";

// A read of the keys under `prefix`, without their values: range_end is the
// prefix with its last byte one higher ("orbilet/a/nodes/" up to, and not
// including, "orbilet/a/nodes0").
std::string prefixRangeBody(std::string_view prefix);
// `key` put with `value` on `lease`.
std::string putBody(std::string_view key, std::string_view value, std::int64_t lease);

// The names of the nodes that an answer to prefixRangeBody(prefix) holds:
// each key with the prefix cut off, sorted, each once. On failure, as
// readAnyAnswer, or a body without keys in base64, or a key outside the
// prefix, says so.
Expected<std::vector<std::string>> readNodeNames(int status, std::string_view body, std::string_view prefix);

// The live nodes in the order in which they claim `activation` of the task
// `taskKey` (see taskKey()): rendezvous hashing, each node weighed by the
// SHA-256 of the task key, the activation in UTC (to the second, see
// utcSecondsText) and the node's name, each framed by its length
// ("64:<task key>20:2026-12-16T10:00:00Z5:web-1"); the heaviest digest (as
// 64 hex digits, compared as text) first. The order of `nodes` does not
// matter, nor a name given twice: every machine that sees the same nodes
// ranks them alike, and a node that leaves moves only the activations it
// ranked first, each to its next.
std::vector<std::string> rankNodes(std::string_view taskKey, ClaimInstant activation, std::vector<std::string> nodes);

// Which node claims first each of the tasks `dueTasks` (task keys) due at
// `activation`, so that the nodes share them evenly: the tasks are taken in
// the order of the SHA-256 of their key and the instant (framed as for
// rankNodes, without a node), and each goes to the first node of its
// ranking that has fewer than ceil(tasks / nodes) of them. Every machine
// that knows the same tasks and nodes gives each task the same first node;
// the ranking alone would give three nodes with 30 tasks shares as uneven
// as 5 and 15. The answer is in the order of `dueTasks` (a key given twice
// counts once); empty without nodes.
std::vector<std::string> firstNodes(const std::vector<std::string>& dueTasks, ClaimInstant activation,
                                    const std::vector<std::string>& nodes);

// `ranked` with `first` moved to its front (added when it is not there):
// the order in which the nodes claim a task whose first node is `first`.
std::vector<std::string> claimOrder(std::vector<std::string> ranked, const std::string& first);

// How long the node `self` waits before claiming, ranked as `ranked`: its
// rank (0 for the first) times `perRank`; a node not among them (just
// started, or its announcement lost) waits one rank after the last. With
// "a", "b", "c" and 300 ms: a claims at once, b after 300 ms, c after
// 600 ms, and d after 900 ms.
std::chrono::milliseconds holdBeforeClaim(const std::vector<std::string>& ranked, std::string_view self,
                                          std::chrono::milliseconds perRank);

}  // namespace orbilet
