// The ranking of the live nodes for each activation, the hold of each rank,
// and the node view's keys, bodies and answers. The expected orders were
// worked out apart from this code, with Python's hashlib over the same
// framed bytes.

#include "cluster/spread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "cluster/base64.h"

namespace orbilet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Nodes = std::vector<std::string>;

const ClaimInstant tenOClock = ClaimInstant(1797415200s);
// taskKey("* * * * *", "echo t1").
const std::string echoT1 = "175cb81f3485865606c2a6f2acbfd28653f6e3859272017e76e63f26310029f1";

TEST(Spread, EveryMachineRanksTheNodesAlike) {
  struct Case {
    std::string task;
    ClaimInstant activation;
    Nodes nodes;
    Nodes ranked;
  } cases[] = {
      {echoT1, tenOClock, {"a", "b", "c"}, {"b", "c", "a"}},
      {echoT1, tenOClock + 60s, {"a", "b", "c"}, {"a", "c", "b"}},
      {echoT1, tenOClock, {"a", "b"}, {"b", "a"}},
      {echoT1, tenOClock, {"a", "b", "c", "web-1", "web 2"}, {"b", "web-1", "web 2", "c", "a"}},
      {"k1", tenOClock, {"north", "south", "west"}, {"south", "west", "north"}},
      {"k2", tenOClock, {"north", "south", "west"}, {"south", "north", "west"}},
      {"k1", tenOClock, {"north"}, {"north"}},
      {"k1", tenOClock, {"d\u00e9j\u00e0", "north"}, {"d\u00e9j\u00e0", "north"}},
      {"k1", tenOClock, {}, {}},
  };
  ASSERT_EQ(taskKey("* * * * *", "echo t1"), echoT1);
  for (const Case& c : cases) {
    EXPECT_EQ(rankNodes(c.task, c.activation, c.nodes), c.ranked) << c.task;
    // Whatever order a machine read them in, a name twice or a fraction of
    // a second in the instant.
    Nodes shuffled = c.nodes;
    std::reverse(shuffled.begin(), shuffled.end());
    if (!shuffled.empty()) shuffled.push_back(shuffled.front());
    EXPECT_EQ(rankNodes(c.task, c.activation + 250ms, shuffled), c.ranked) << c.task;
  }
}

// Over many activations each node ranks first about as often as the
// others, and a node that leaves gives up only the activations it ranked
// first, each to the node ranked next, spread over the others: every other
// activation keeps its whole order.
TEST(Spread, ANodeLeavingMovesOnlyItsShare) {
  const Nodes four = {"a", "b", "c", "d"};
  const Nodes three = {"a", "b", "c"};
  std::map<std::string, int> firsts;
  std::map<std::string, int> inherited;
  constexpr int tasks = 30;
  constexpr int minutes = 100;
  for (int task = 0; task < tasks; ++task) {
    const std::string key = taskKey("* * * * *", "echo t" + std::to_string(task));
    for (int minute = 0; minute < minutes; ++minute) {
      const ClaimInstant due = tenOClock + std::chrono::minutes(minute);
      const Nodes before = rankNodes(key, due, four);
      const Nodes after = rankNodes(key, due, three);
      Nodes kept = before;
      std::erase(kept, "d");
      ASSERT_EQ(after, kept) << key << " " << minute;
      ++firsts[before.front()];
      if (before.front() == "d") ++inherited[after.front()];
    }
  }
  // 750 each on average; a share off by 100 would be over four standard
  // deviations.
  for (const std::string& node : four) {
    EXPECT_GT(firsts[node], 650) << node;
    EXPECT_LT(firsts[node], 850) << node;
  }
  for (const std::string& node : three) EXPECT_GT(inherited[node], 150) << node;
}

Nodes keys(int count) {
  Nodes tasks;
  for (int k = 1; k <= count; ++k) tasks.push_back("k" + std::to_string(k));
  return tasks;
}

// One letter per task of keys(), its first node.
std::string letters(const Nodes& first) {
  std::string text;
  for (const std::string& node : first) text += node.empty() ? "-" : node;
  return text;
}

// The first nodes of the tasks due at one instant, as worked out apart with
// Python's hashlib: where the ranking alone would give b 8 of 15 tasks, or
// both of two nodes' shares to one, the tasks past a node's share go to
// their next node. The order of the nodes, a name twice or a task twice
// change nothing.
TEST(Spread, TheFirstNodesShareTheTasksEvenly) {
  struct Case {
    int tasks;
    Nodes nodes;
    std::string first;
  } cases[] = {
      {15, {"a", "b", "c"}, "abccabccaaabcbb"},  // ranked first alone: abccabcbacabcbb
      {8, {"a", "b"}, "abababba"},               // ranked first alone: abababbb
      {8, {"a", "b", "c"}, "abccabcb"},
      {3, {"c"}, "ccc"},
      {0, {"a", "b"}, ""},
      {2, {}, "--"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(letters(firstNodes(keys(c.tasks), tenOClock, c.nodes)), c.first) << c.tasks;
    Nodes shuffled = c.nodes;
    std::reverse(shuffled.begin(), shuffled.end());
    if (!c.nodes.empty()) shuffled.push_back(c.nodes.front());
    EXPECT_EQ(letters(firstNodes(keys(c.tasks), tenOClock + 250ms, shuffled)), c.first) << c.tasks;
  }
  Nodes twice = keys(8);
  twice.push_back("k8");
  EXPECT_EQ(letters(firstNodes(twice, tenOClock, {"a", "b"})), "abababbaa");
}

// Three nodes and 30 tasks due each minute share them 10, 10 and 10 in
// every minute; each task goes to the first node of its ranking that had
// room left when its turn came. When one of four nodes leaves, the tasks
// the others had mostly stay with them.
TEST(Spread, EveryMinuteEachNodeHasItsShare) {
  const Nodes four = {"a", "b", "c", "d"};
  const Nodes three = {"a", "b", "c"};
  Nodes tasks;
  for (int task = 0; task < 30; ++task) tasks.push_back(taskKey("* * * * *", "echo t" + std::to_string(task)));
  int kept = 0;
  int had = 0;
  for (int minute = 0; minute < 100; ++minute) {
    const ClaimInstant due = tenOClock + std::chrono::minutes(minute);
    const Nodes first = firstNodes(tasks, due, three);
    std::map<std::string, int> shares;
    for (const std::string& node : first) ++shares[node];
    EXPECT_EQ(shares, (std::map<std::string, int>{{"a", 10}, {"b", 10}, {"c", 10}})) << minute;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      // Every node ranked above the task's first was full.
      for (const std::string& node : rankNodes(tasks[i], due, three)) {
        if (node == first[i]) break;
        EXPECT_EQ(shares[node], 10) << minute << " " << i;
      }
    }
    const Nodes before = firstNodes(tasks, due, four);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (before[i] == "d") continue;
      ++had;
      if (before[i] == first[i]) ++kept;
    }
  }
  EXPECT_GT(kept, had * 8 / 10) << kept << " of " << had;
}

TEST(Spread, TheFirstNodeClaimsFirst) {
  EXPECT_EQ(claimOrder({"b", "c", "a"}, "a"), (Nodes{"a", "b", "c"}));
  EXPECT_EQ(claimOrder({"b", "c", "a"}, "c"), (Nodes{"c", "b", "a"}));
  EXPECT_EQ(claimOrder({"b", "c", "a"}, "b"), (Nodes{"b", "c", "a"}));
  EXPECT_EQ(claimOrder({"b", "c"}, "d"), (Nodes{"d", "b", "c"}));
}

TEST(Spread, EachRankWaitsItsHold) {
  struct Case {
    Nodes ranked;
    std::string self;
    std::chrono::milliseconds hold;
  } cases[] = {
      {{"b", "c", "a"}, "b", 0ms},
      {{"b", "c", "a"}, "c", 300ms},
      {{"b", "c", "a"}, "a", 600ms},
      {{"b", "c", "a"}, "d", 900ms},
      {{"a"}, "a", 0ms},
      {{"a"}, "b", 300ms},
      {{}, "a", 0ms},
  };
  for (const Case& c : cases) EXPECT_EQ(holdBeforeClaim(c.ranked, c.self, 300ms), c.hold) << c.self;
  EXPECT_EQ(holdBeforeClaim({"b", "c", "a"}, "a", 250ms), 500ms);
}

TEST(Spread, TheNodeViewsKeysAndBodies) {
  EXPECT_EQ(nodesPrefix("prod"), "orbilet/prod/nodes/");
  EXPECT_EQ(nodeKey("prod", "web 1"), "orbilet/prod/nodes/web 1");
  EXPECT_EQ(Json::parse(nodeValue("web 1", "f00d")), (Json{{"node", "web 1"}, {"instance", "f00d"}}));
  EXPECT_EQ(Json::parse(prefixRangeBody("orbilet/prod/nodes/")),
            (Json{{"key", base64Encode("orbilet/prod/nodes/")},
                  {"range_end", base64Encode("orbilet/prod/nodes0")},
                  {"keys_only", true}}));
  EXPECT_EQ(Json::parse(putBody("k", "v", 7001)),
            (Json{{"key", base64Encode("k")}, {"value", base64Encode("v")}, {"lease", "7001"}}));
}

TEST(Spread, TheAnswersOfTheNodeView) {
  const std::string prefix = "orbilet/prod/nodes/";
  auto kvs = [](const std::vector<std::string>& keys) {
    Json list = Json::array();
    for (const std::string& key : keys) list.push_back(Json{{"key", base64Encode(key)}, {"create_revision", "5"}});
    return Json{{"header", Json::object()}, {"kvs", list}, {"count", std::to_string(keys.size())}}.dump();
  };
  struct Case {
    int status;
    std::string body;
    std::string expected;  // the names joined by '|', or the error
  } cases[] = {
      {200, R"({"header":{"revision":"9"}})", ""},
      {200, kvs({prefix + "west", prefix + "north", prefix + "web 1"}), "north|web 1|west"},
      {200, kvs({prefix + "a/b"}), "a/b"},
      {200, R"({"kvs":[{"key":"%%%"}]})",
       "the answer to the read of the nodes has a key that is not base64: "
       "{\"kvs\":[{\"key\":\"%%%\"}]}"},
      {200, kvs({"orbilet/other/nodes/a"}),
       "the answer to the read of the nodes has a key outside "
       "orbilet/prod/nodes/: orbilet/other/nodes/a"},
      {200, R"({"kvs":{}})", "the answer to the read of the nodes has no list of keys: {\"kvs\":{}}"},
      {401, R"({"error":"etcdserver: invalid auth token","code":16})", "HTTP 401: etcdserver: invalid auth token"},
  };
  for (const Case& c : cases) {
    Expected<std::vector<std::string>> names = readNodeNames(c.status, c.body, prefix);
    std::string got;
    if (!names) {
      got = names.error().text();
    } else {
      for (const std::string& name : *names) got += (got.empty() ? "" : "|") + name;
    }
    EXPECT_EQ(got, c.expected) << c.body;
  }
}

}  // namespace
}  // namespace orbilet
