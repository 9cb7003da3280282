// The claim's keys, values and request bodies (read back with the JSON
// library), and the reading of each kind of answer etcd's gateway gives,
// with bodies as etcd 3.4 writes them.

#include "cluster/claim.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "cluster/base64.h"

namespace orbilet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Turns Unix seconds, with an optional offset in nanoseconds, into the instant type the claim
// functions take. The offset may be negative: at(0, -1ns) is the last nanosecond of 1969, which
// shows whether times before the epoch are cut downwards too.
ClaimInstant at(long long seconds, std::chrono::nanoseconds past = 0ns) {
  return ClaimInstant(std::chrono::seconds(seconds)) + past;
}

TEST(TaskKey, DigestOfBothPartsFramedByTheirLengths) {
  // Python: hashlib.sha256(b"11:*/5 * * * *7:echo hi").hexdigest(), and alike.
  EXPECT_EQ(taskKey("*/5 * * * *", "echo hi"), "fe4255871b488eba3d823cedc631ad70424333bdf80a7122e421575c6d8bdbe5");
  EXPECT_EQ(taskKey("0 3 * * 1-5", "backup.cmd /full"),
            "b466fba22d240ba8c5975e4b999fb8e362845c299898dc6e1a42962036fe040b");
}

TEST(TaskKey, DifferentLinesDifferentKeys) {
  // Some of these pairs join to the very same text, so only the lengths in the digest's input tell
  // them apart. "* * * * *" with "echo hi" and "* * * * *e" with "cho hi" both join to "* * * *
  // *echo hi", but the first is framed with 9 and 7, the second with 10 and 6. The last two pairs
  // do the same with one part empty. The others differ in spacing, letter case or an equivalent
  // way to write the schedule, which still counts as a different line.
  const std::pair<const char*, const char*> lines[] = {
      {"* * * * *", "echo hi"},  {"* * * * *", "echo  hi"},  {"* * * * *", "echo hi "},
      {"* * * * * echo", "hi"},  // a field moved across the boundary
      {"* * * * *e", "cho hi"},  {"*/1 * * * *", "echo hi"}, {"* * * * *", "ECHO hi"},
      {"", "* * * * * echo hi"}, {"* * * * * echo hi", ""},
  };
  // Holds the keys of the pairs already seen, so that each new key is compared with all earlier
  // ones and not just with its neighbour.
  std::set<std::string> keys;
  for (const auto& [schedule, command] : lines) {
    const std::string key = taskKey(schedule, command);
    // A SHA-256 digest has 32 bytes, written as two lowercase hex digits each. The key therefore
    // holds no slash and can stand as one segment of the etcd keys built from it.
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    // insert reports false in its second member when the key is already in the set, which means
    // that an earlier pair collided with this one.
    EXPECT_TRUE(keys.insert(key).second) << schedule << " | " << command;
    // A second call must give the same key: a claim works only if the key depends on nothing but
    // the two texts.
    EXPECT_EQ(taskKey(schedule, command), key);
  }
}

// The text is cut down to the whole second, also before the epoch: one nanosecond before 1970 must
// read 23:59:59 of the day before, where rounding towards zero would give 00:00:00. The other rows
// cover a leap day, the end of 28 February in a leap year, and the upper limit of a signed 64-bit
// count of nanoseconds, where any step that rounds up or adds would overflow.
TEST(ClaimKey, UtcToTheSecond) {
  // Python: datetime.fromtimestamp(seconds, timezone.utc).
  struct Case {
    ClaimInstant instant;
    const char* text;
  } cases[] = {
      {at(1797415200), "2026-12-16T10:00:00Z"},
      {at(1797415259, 999999999ns), "2026-12-16T10:00:59Z"},  // cut, not rounded
      {at(0), "1970-01-01T00:00:00Z"},
      {at(0, -1ns), "1969-12-31T23:59:59Z"},
      {at(951782400), "2000-02-29T00:00:00Z"},
      {at(1835395199), "2028-02-28T23:59:59Z"},
      {at(9223372036, 854775807ns), "2262-04-11T23:47:16Z"},  // the last nanosecond the type holds
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utcSecondsText(c.instant), c.text);
    // The key is made of the cluster's name, the task's key and the activation, in that order
    // under a fixed prefix. Nodes that reach the same activation with different fractions of a
    // second still contend for one key, since the fraction is dropped.
    EXPECT_EQ(claimKey("prod", "ab12", c.instant), std::string("orbilet/prod/ab12/") + c.text);
  }
}

TEST(ClaimValue, NamesNodeCommandTimeClaimAndInstance) {
  // Each argument tests one rule of the value: quotes and a backslash have to be escaped, the byte
  // 0xFF is not UTF-8, and 250999999 ns has to be cut to .250 and not rounded to .251.
  const std::string value =
      claimValue("node-1 \"east\"", "copy C:\\a b\xff", at(1797415201, 250999999ns), "c0ffee", "be57");
  const Json json = Json::parse(value);
  // The parsed value is compared, not its text, so the order of the members is free here. That is
  // unlike the last run's value, whose order matters.
  EXPECT_EQ(json, (Json{{"node", "node-1 \"east\""},
                        {"command", "copy C:\\a b\xEF\xBF\xBD"},  // a stray byte becomes U+FFFD
                        {"time", "2026-12-16T10:00:01.250Z"},
                        {"claim", "c0ffee"},
                        {"instance", "be57"}}));
  // Reads the fields back through the functions that are used on a holder's value, so writer and
  // reader are held to the same member names.
  EXPECT_EQ(claimNode(value), "node-1 \"east\"");
  EXPECT_EQ(claimInstance(value), "be57");
  // Two claims alike but for their claim: told apart.
  EXPECT_NE(value, claimValue("node-1 \"east\"", "copy C:\\a b\xff", at(1797415201, 250999999ns), "c0ffef", "be57"));
  // A value of a version that named no instance still names its node.
  const std::string older = R"({"node":"n","command":"x","time":"2026-12-16T10:00:01.250Z"})";
  // The node is read without needing the other members, and a missing instance gives an empty
  // string and not a failure, so records without one remain readable.
  EXPECT_EQ(claimNode(older), "n");
  EXPECT_EQ(claimInstance(older), "");
  // Whatever stands under the key, reading it must not throw: an empty value, plain text, an
  // object without the member, a node that is a number, an array and an object cut short all give
  // the empty string.
  for (const char* other : {"", "node-2", "{}", R"({"node":3})", R"(["node"])", "{\"node\":\"a\""}) {
    EXPECT_EQ(claimNode(other), "") << other;
    EXPECT_EQ(claimInstance(other), "") << other;
  }
}

TEST(ClaimBodies, ReadBack) {
  // The TTL goes out as a plain number of seconds, while the lease IDs further down go out as
  // strings.
  EXPECT_EQ(Json::parse(leaseGrantBody(600s)), (Json{{"TTL", 600}}));
  EXPECT_EQ(Json::parse(authenticateBody("ops", "p\"w\\d")), (Json{{"name", "ops"}, {"password", "p\"w\\d"}}));

  const std::string key = "orbilet/prod/ab12/2026-12-16T10:00:00Z";
  // The record's three parts are its key, the value to put, and the text that the stored value is
  // compared with. The last is a short made-up bound here, so that it can be told from the value
  // in the body.
  const LastRunRecord last{"orbilet/prod/ab12/last", "{\"due\":\"2026-12-16T10:00:00Z\"}", "{\"due\""};
  const std::string last64 = "b3JiaWxldC9wcm9kL2FiMTIvbGFzdA==";
  const std::string key64 = "b3JiaWxldC9wcm9kL2FiMTIvMjAyNi0xMi0xNlQxMDowMDowMFo=";  // Python's base64
  // In etcd a key that does not exist has create_revision 0, so this compare holds only while
  // nobody has put the key. It is what lets just one of several claims at the same moment succeed.
  const std::string absentKey = R"({"key": ")" + key64 + R"(", "target": "CREATE", "create_revision": "0"})";
  // The lease ID is written as a string, as protobuf's JSON form does for 64-bit integers.
  // 7587899599324423941 is above 2^53, so a reader that holds numbers as doubles would change its
  // last digits.
  const std::string putKey = R"({"request_put": {"key": ")" + key64 +
                             R"(", "value": "eyJub2RlIjoibjEifQ==", "lease": "7587899599324423941"}})";
  // The record is put without a lease, unlike the claim: it stays when the claim's lease ends, so
  // a later claim can still compare with it.
  const std::string putLast =
      R"({"request_put": {"key": ")" + last64 + R"(", "value": "eyJkdWUiOiIyMDI2LTEyLTE2VDEwOjAwOjAwWiJ9"}})";
  // Holds when the stored record sorts below the given text. etcd fails a compare of the value on
  // a key that does not exist, so a task with no record yet does not pass this one; the absent
  // record needs the separate compare that follows.
  const std::string recordOlder =
      R"({"key": ")" + last64 + R"(", "target": "VALUE", "result": "LESS", "value": "eyJkdWUi"})";
  const std::string recordAbsent = R"({"key": ")" + last64 + R"(", "target": "CREATE", "create_revision": "0"})";
  // The failure branch reads the key within the same transaction, so the answer names the holder
  // that blocked the claim, without a second request in which it could already be gone.
  const std::string readKey = R"([{"request_range": {"key": ")" + key64 + R"("}}])";
  // Builds the body for one form of claim and parses it, so spacing and member order do not count,
  // but the order of compares, puts and reads in their arrays does. A null `running` stands for a
  // task that may overlap with itself, and then no running key appears anywhere.
  auto body = [&](const RunningHold* running, ClaimForm form) {
    return Json::parse(claimTxnBody(key, "{\"node\":\"n1\"}", 7587899599324423941, running, last, form));
  };
  // Flat: both put when the key was never created and the record is older.
  EXPECT_EQ(body(nullptr, ClaimForm::recordOlder), Json::parse(R"({
    "compare": [)" + absentKey + ", " + recordOlder + R"(],
    "success": [)" + putKey + ", " + putLast + R"(],
    "failure": )" + readKey + R"(})"));
  // The key alone decides; the record is put only if absent.
  EXPECT_EQ(body(nullptr, ClaimForm::recordIfAbsent), Json::parse(R"({
    "compare": [)" + absentKey + R"(],
    "success": [)" + putKey + R"(, {"request_txn": {
      "compare": [)" + recordAbsent + R"(], "success": [)" + putLast +
                                                                  R"(], "failure": []}}],
    "failure": )" + readKey + R"(})"));
  // Decoding the constants ties the base64 written by hand in the expected bodies to the readable
  // keys, so a typing error in one of them shows here.
  EXPECT_EQ(base64Decode(key64), key);
  EXPECT_EQ(base64Decode(last64), last.key);
  EXPECT_EQ(lastRunKey("prod", "ab12"), last.key);

  // A claim of a task that runs alone: the running key must be absent too,
  // and is put on its own lease; both keys are read otherwise.
  const RunningHold running{"orbilet/prod/ab12/running", "{}", 42};
  const std::string running64 = "b3JiaWxldC9wcm9kL2FiMTIvcnVubmluZw==";
  const std::string absentRunning = R"({"key": ")" + running64 + R"(", "target": "CREATE", "create_revision": "0"})";
  // The running key hangs on lease 42 and the claim on the long one: the hold can be given up when
  // the run ends while the claim stays for its whole window.
  const std::string putRunning = R"({"request_put": {"key": ")" + running64 + R"(", "value": "e30=", "lease": "42"}})";
  // The activation's key is read before the running key, and the answers come in the same order. A
  // holder of the activation is to be reported ahead of a running task, so the two reads must not
  // change places.
  const std::string reads =
      R"([{"request_range": {"key": ")" + key64 + R"("}}, {"request_range": {"key": ")" + running64 + R"("}}])";
  // All three compares have to hold, and the three puts are then made together. If any compare
  // fails, nothing is put, so no running key is left behind by a claim that lost.
  EXPECT_EQ(body(&running, ClaimForm::recordOlder), Json::parse(R"({
    "compare": [)" + absentKey + ", " + absentRunning + ", " + recordOlder +
                                                                R"(],
    "success": [)" + putKey + ", " + putRunning + ", " + putLast +
                                                                R"(],
    "failure": )" + reads + R"(})"));
  // The record's compare sits in a transaction of its own inside the success branch, so a record
  // that already exists does not stop the claim: the empty failure branch leaves it as it was.
  EXPECT_EQ(body(&running, ClaimForm::recordIfAbsent), Json::parse(R"({
    "compare": [)" + absentKey + ", " + absentRunning + R"(],
    "success": [)" + putKey + ", " + putRunning + R"(, {"request_txn": {
      "compare": [)" + recordAbsent + R"(], "success": [)" + putLast +
                                                                   R"(], "failure": []}}],
    "failure": )" + reads + R"(})"));

  // A late claim: the same compares and reads, and all its puts, the
  // record's among them, only when the record is absent or older; the
  // record read otherwise.
  const std::string puts = "[" + putKey + ", " + putRunning + ", " + putLast + "]";
  // The nested transactions stand for "absent or older", which one list of compares cannot say
  // because all of its entries must hold. With no record the first puts are made; with one from an
  // earlier activation the second; with one from this activation or a later one nothing is put and
  // the record is read. The outer transaction succeeds in all three cases, so its "succeeded"
  // alone does not mean that the claim was made.
  EXPECT_EQ(body(&running, ClaimForm::late), Json::parse(R"({
    "compare": [)" + absentKey + ", " + absentRunning +
                                                         R"(],
    "success": [{"request_txn": {
      "compare": [)" + recordAbsent + R"(],
      "success": )" + puts + R"(,
      "failure": [{"request_txn": {
        "compare": [)" + recordOlder + R"(],
        "success": )" + puts + R"(,
        "failure": [{"request_range": {"key": ")" + last64 +
                                                         R"("}}]}}]}}],
    "failure": )" + reads + R"(
  })"));
  EXPECT_EQ(base64Decode(running64), running.key);
  EXPECT_EQ(runningKey("prod", "ab12"), running.key);
  // The lease ID is a string here too, for the same reason as in the puts.
  EXPECT_EQ(Json::parse(leaseIdBody(7587899599324423941)), (Json{{"ID", "7587899599324423941"}}));
}

TEST(RunningValue, NamesNodeDueAndInstance) {
  const std::string value = runningValue("web\"1", at(1797415200, 999ms), "inst");
  EXPECT_EQ(Json::parse(value), (Json{{"node", "web\"1"}, {"due", "2026-12-16T10:00:00Z"}, {"instance", "inst"}}));
  EXPECT_EQ(claimNode(value), "web\"1");
  // The 999 ms given to the writer are gone after reading back: the value keeps the activation to
  // the second only.
  EXPECT_EQ(recordedDue(value), at(1797415200));
  // What another writer may have put there is no activation.
  for (const char* bad :
       {R"({"due":"2026-12-16T10:00:00"})", R"({"due":"2026-02-30T10:00:00Z"})", R"({"due":"2026-12-16T24:00:00Z"})",
        R"({"due":"2026-12-16T10:00:00Zx"})", R"({"due":1797415200})", R"({})", "not json"}) {
    // The reading is strict about form and range: a missing zone letter, 30 February, hour 24, a
    // character after the Z, a number in place of text, a missing member and text that is not JSON
    // each give no instant. None is shifted to a nearby date.
    EXPECT_EQ(recordedDue(bad), std::nullopt) << bad;
  }
}

TEST(LastRunValue, OrdersAsItsActivationsDo) {
  const std::string value = lastRunValue("web\"1", at(1797415200, 999ms), "inst");
  // The exact text is compared because the order of the members is part of the rule: "due" has to
  // come first, so that comparing two records byte by byte is decided by their times before any
  // node or instance is reached.
  EXPECT_EQ(value, R"({"due":"2026-12-16T10:00:00Z","instance":"inst","node":"web\"1"})");
  EXPECT_EQ(claimNode(value), "web\"1");
  EXPECT_EQ(recordedDue(value), at(1797415200));
  // Whatever the node and the instance, a record is below the text of a
  // later activation only: as etcd compares values, byte for byte.
  const ClaimInstant instants[] = {at(0), at(1797415140), at(1797415200), at(1797415260), at(4102444800)};
  // Names at the extremes of byte order: empty, a common letter, the highest printable ASCII
  // character repeated, and a byte that is not UTF-8. If a name could sway the comparison, one of
  // these would show it.
  const std::string names[] = {"", "a", "~~~~", "\xff"};
  for (const ClaimInstant recorded : instants) {
    for (const std::string& name : names) {
      const std::string record = lastRunValue(name, recorded, name);
      for (const ClaimInstant activation : instants) {
        // For equal instants the left side must be false: a record of the same activation is not
        // older, and a late claim must not run it again. For a record of 09:59:00 against an
        // activation at 10:00:00, the first difference is the hour's first digit, 0 against 1, so
        // the record is below. std::string compares chars as unsigned bytes, so "\xff" sorts high
        // here as it does in etcd.
        EXPECT_EQ(record < lastRunBelow(activation), recorded < activation)
            << record << " " << lastRunBelow(activation);
      }
    }
  }
}

// What each reading gives for one answer: a value, or an error's text and
// kind (a new token wanted, a lease gone).
struct Reading {
  std::string value;  // the value as text, or the error's text
  // False by default, so that a row expecting an error can give its text alone.
  bool ok = false;
  // The general kind is the default, which makes a row that leaves it out also check that no
  // special kind was reported.
  ErrorKind kind = ErrorKind::general;
};

// Brings a reading of any type to one comparable shape, with `text` spelling out a value that was
// read. The callers name T themselves, because it cannot be deduced from a lambda; those lambdas
// capture nothing, which lets them convert to the plain function pointer.
template <class T>
Reading reading(const Expected<T>& read, std::string (*text)(const T&)) {
  if (read) return {text(*read), true};
  return {read.error().text(), false, read.error().kind()};
}

const char* const invalidToken =
    R"({"error":"etcdserver: invalid auth token","message":"etcdserver: invalid auth token","code":16})";
// A fragment and not a whole object: the rows put a brace before it and a comma with the members
// under test after it. It shows that the readers pass over a header they do not need.
const char* const header = R"("header":{"cluster_id":"14841639068965178418","member_id":"10276657743932975437",)"
                           R"("revision":"2","raft_term":"2"})";

// The ID is accepted as a string or as a number, but has to be a whole, nonzero value that fits in
// 64 signed bits: "12x" and 99999999999999999999 are refused, the latter being above
// 9223372036854775807. For other statuses the text after the code is the JSON "error" if there is
// one, else the body with its controls spelled out, and nothing when the body is empty.
TEST(EtcdAnswers, LeaseGrant) {
  struct Case {
    int status;
    std::string body;
    Reading expected;
  } cases[] = {
      {200, std::string("{") + header + R"(,"ID":"7587899599324423941","TTL":"600"})", {"7587899599324423941", true}},
      {200, R"({"ID":42,"TTL":600})", {"42", true}},
      {200, R"({"TTL":"600"})", {R"(the answer to the lease grant has no lease ID: {"TTL":"600"})"}},
      {200, R"({"ID":"0"})", {R"(the answer to the lease grant has no lease ID: {"ID":"0"})"}},
      {200, R"({"ID":"12x"})", {R"(the answer to the lease grant has no lease ID: {"ID":"12x"})"}},
      {200,
       R"({"ID":"99999999999999999999"})",
       {R"(the answer to the lease grant has no lease ID: {"ID":"99999999999999999999"})"}},
      {200, "{\"ID\":", {"the answer to the lease grant is not a JSON object: {\"ID\":"}},
      {200, "[1]", {"the answer to the lease grant is not a JSON object: [1]"}},
      {200, "", {"the answer to the lease grant is not a JSON object: "}},
      {401, invalidToken, {"HTTP 401: etcdserver: invalid auth token", false, ErrorKind::credentialsExpired}},
      {400,
       R"({"error":"etcdserver: user name is empty","message":"etcdserver: user name is empty","code":3})",
       {"HTTP 400: etcdserver: user name is empty"}},
      {400, R"({"error":"unexpected EOF","message":"unexpected EOF","code":3})", {"HTTP 400: unexpected EOF"}},
      {404, "404 page not found\n", {"HTTP 404: 404 page not found\\n"}},
      {503, "", {"HTTP 503"}},
  };
  for (const Case& c : cases) {
    const Reading got = reading<std::int64_t>(readLeaseGrant(c.status, c.body),
                                              [](const std::int64_t& id) { return std::to_string(id); });
    EXPECT_EQ(got.value, c.expected.value) << c.body;
    EXPECT_EQ(got.ok, c.expected.ok) << c.body;
    // The kind is what a caller can act on without searching the text: only the refused token must
    // come back as expired credentials.
    EXPECT_TRUE(got.kind == c.expected.kind) << c.body;
  }
  // A long body is cut in the error's text.
  const Expected<std::int64_t> long_ = readLeaseGrant(200, "<html>" + std::string(500, 'x'));
  // Stops the test here if a value came back, since the next line reads the error.
  ASSERT_FALSE(long_);
  // The quoted part is cut at 200 bytes: the 6 of "<html>" and 194 of the 500 letters, followed by
  // the dots.
  EXPECT_EQ(long_.error().text(),
            "the answer to the lease grant is not a JSON object: <html>" + std::string(194, 'x') + "...");
}

// What etcd, or whatever answers in its place, quotes in an error reaches
// the log on one line, with no raw byte that is not UTF-8.
TEST(EtcdAnswers, HostileTextIsSpelledOut) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {400, "{\"error\":\"bad\\n2026/12/16 10:00:00 Executing: rm -rf\"}",
       "HTTP 400: bad\\n2026/12/16 10:00:00 Executing: rm -rf"},
      {400, "{\"error\":\"\\u001b[2Jgone\\r\"}", "HTTP 400: \\x1B[2Jgone\\r"},
      {502, "proxy\r\nsays \xFF\xFE no", "HTTP 502: proxy\\r\\nsays \\xFF\\xFE no"},
      {200, "<p>\tCaf\xE9</p>", "the answer to the lease grant is not a JSON object: <p>\\tCaf\\xE9</p>"},
      // Cut between characters: the euro sign at bytes 199 to 201 is left out whole.
      {200, std::string(199, 'x') + "\xE2\x82\xAC" + "tail",
       "the answer to the lease grant is not a JSON object: " + std::string(199, 'x') + "..."},
  };
  for (const Case& c : cases) {
    const Expected<std::int64_t> got = readLeaseGrant(c.status, c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// A token has to be a string that is not empty; an empty one or a number is an error here and not
// a token that would fail at the next request.
TEST(EtcdAnswers, Authenticate) {
  struct Case {
    int status;
    std::string body;
    Reading expected;
  } cases[] = {
      {200, std::string("{") + header + R"(,"token":"QcFigsKtvVJPXpkH.13"})", {"QcFigsKtvVJPXpkH.13", true}},
      {200, R"({"token":""})", {R"(the answer to the authentication has no token: {"token":""})"}},
      {200, R"({"token":7})", {R"(the answer to the authentication has no token: {"token":7})"}},
      {400,
       R"({"error":"etcdserver: authentication failed, invalid user ID or password","message":"etcdserver: )"
       R"(authentication failed, invalid user ID or password","code":3})",
       {"HTTP 400: etcdserver: authentication failed, invalid user ID or password"}},
  };
  for (const Case& c : cases) {
    const Reading got = reading<std::string>(readToken(c.status, c.body), [](const std::string& t) { return t; });
    EXPECT_EQ(got.value, c.expected.value) << c.body;
    EXPECT_EQ(got.ok, c.expected.ok) << c.body;
  }
}

TEST(EtcdAnswers, Claim) {
  // The gateway writes keys and values in base64, so this is how the holder's value below appears
  // in an answer.
  const std::string holder64 =
      "eyJub2RlIjoibTEiLCJjb21tYW5kIjoiZWNobyBoaSIsInRpbWUiOiIyMDI2LTEyLTE2VDEwOjAwOjAxLjI1MFoifQ==";
  const std::string holder = R"({"node":"m1","command":"echo hi","time":"2026-12-16T10:00:01.250Z"})";
  // Reduces an answer to one string, looking at the last run's value first and the running value
  // next. Only when both are absent do `created` and the holder's value decide, so a row expecting
  // "created" also checks that neither of the others was set.
  auto text = [](const ClaimAnswer& a) {
    if (a.lastRunValue) return "last run: " + *a.lastRunValue;
    if (a.runningValue) return "running: " + *a.runningValue;
    return a.created ? std::string("created") : "held: " + a.holderValue;
  };
  struct Case {
    int status;
    std::string body;
    Reading expected;
  } cases[] = {
      {200,
       std::string("{") + header + R"(,"succeeded":true,"responses":[{"response_put":{"header":{"revision":"2"}}}]})",
       {"created", true}},
      // The failure branch: no "succeeded" at all.
      {200,
       std::string("{") + header + R"(,"responses":[{"response_range":{"header":{"revision":"3"},"kvs":[{"key":")" +
           "b3JiaWxldC9wcm9kL2FiMTIvMjAyNi0xMi0xNlQxMDowMDowMFo=" +
           R"(","create_revision":"2","mod_revision":"2","version":"1","value":")" + holder64 +
           R"(","lease":"7587899599324423941"}],"count":"1"}}]})",
       {"held: " + holder, true}},
      {200,
       R"({"succeeded":false,"responses":[{"response_range":{"kvs":[{"key":"YQ==","value":"Yg=="}]}}]})",
       {"held: b", true}},
      // An empty value is left out like any default.
      {200,
       R"({"responses":[{"response_range":{"kvs":[{"key":"YQ==","create_revision":"2"}],"count":"1"}}]})",
       {"held: ", true}},
      {200,
       R"({"responses":[{"response_range":{"kvs":[{"key":"YQ==","value":"Yg="}]}}]})",
       {"the answer to the claim has a holder's value that is not base64: "
        R"({"responses":[{"response_range":{"kvs":[{"key":"YQ==","value":"Yg="}]}}]})"}},
      {200,
       R"({"responses":[{"response_range":{"count":"0"}}]})",
       {R"(the answer to the claim names no holder: {"responses":[{"response_range":{"count":"0"}}]})"}},
      {200, R"({"responses":[]})", {R"(the answer to the claim names no holder: {"responses":[]})"}},
      {200, R"({"responses":{"0":{}}})", {R"(the answer to the claim names no holder: {"responses":{"0":{}}})"}},
      {200, R"({"header":{}})", {R"(the answer to the claim names no holder: {"header":{}})"}},
      {200, "null", {"the answer to the claim is not a JSON object: null"}},
      // A claim of a task that runs alone: the activation is free, the task
      // is running; a holder of the activation comes first.
      {200,
       std::string("{") + header + R"(,"responses":[{"response_range":{"header":{"revision":"2"}}},)" +
           R"({"response_range":{"header":{"revision":"2"},"kvs":[{"key":"cg==","create_revision":"2",)" +
           R"("mod_revision":"2","version":"1","value":"cnVuMQ==","lease":"4111121108832506120"}],"count":"1"}}]})",
       {"running: run1", true}},
      {200,
       R"({"responses":[{"response_range":{"kvs":[{"key":"YQ==","value":"Yg=="}]}},)"
       R"({"response_range":{"kvs":[{"key":"cg==","value":"cnVuMQ=="}]}}]})",
       {"held: b", true}},
      {200,
       R"({"responses":[{"response_range":{}},{"response_range":{"kvs":[{"key":"cg==","value":"%%"}]}}]})",
       {"the answer to the claim has a holder's value that is not base64: "
        R"({"responses":[{"response_range":{}},{"response_range":{"kvs":[{"key":"cg==","value":"%%"}]}}]})"}},
      {200,
       R"({"responses":[{"response_range":{}},{"response_range":{}}]})",
       {R"(the answer to the claim names no holder: {"responses":[{"response_range":{}},{"response_range":{}}]})"}},
      // A late claim: made within the transaction that found no record, or
      // within the one that found an earlier record; or the record read.
      {200,
       std::string("{") + header + R"(,"succeeded":true,"responses":[{"response_txn":{"header":{},)" +
           R"("succeeded":true,"responses":[{"response_put":{}},{"response_put":{}}]}}]})",
       {"created", true}},
      {200,
       R"({"succeeded":true,"responses":[{"response_txn":{"responses":[{"response_txn":{"succeeded":true,)"
       R"("responses":[{"response_put":{}}]}}]}}]})",
       {"created", true}},
      {200,
       std::string("{") + header + R"(,"succeeded":true,"responses":[{"response_txn":{"header":{},"responses":[)" +
           R"({"response_txn":{"header":{},"responses":[{"response_range":{"header":{},"kvs":[{"key":"bA==",)" +
           R"("create_revision":"5","mod_revision":"9","version":"3","value":"bGFzdA=="}],"count":"1"}}]}}]}}]})",
       {"last run: last", true}},
      {200,
       R"({"succeeded":true,"responses":[{"response_txn":{"responses":[{"response_txn":{"responses":[)"
       R"({"response_range":{}}]}}]}}]})",
       {"the answer to the claim names no record of the last run: "
        R"({"succeeded":true,"responses":[{"response_txn":{"responses":[{"response_txn":{"responses":[)"
        R"({"response_range":{}}]}}]}}]})"}},
      {200,
       R"({"succeeded":true,"responses":[{"response_txn":{"responses":[]}}]})",
       {"the answer to the claim names no record of the last run: "
        R"({"succeeded":true,"responses":[{"response_txn":{"responses":[]}}]})"}},
      {401, invalidToken, {"HTTP 401: etcdserver: invalid auth token", false, ErrorKind::credentialsExpired}},
      // As etcd answers a put on a lease that has ended.
      {404,
       R"({"error":"etcdserver: requested lease not found",)"
       R"("message":"etcdserver: requested lease not found","code":5})",
       {"HTTP 404: etcdserver: requested lease not found", false, ErrorKind::absent}},
  };
  for (const Case& c : cases) {
    // The longest rows are about telling a claim made from one not made when the outer "succeeded"
    // is true: the reader has to go down the nested transactions until it meets a put or a read.
    // The gateway leaves out members with default values, so a missing "succeeded" counts as false
    // and a missing "kvs" as nothing found.
    const Reading got = reading<ClaimAnswer>(readClaimAnswer(c.status, c.body), text);
    EXPECT_EQ(got.value, c.expected.value) << c.body;
    EXPECT_EQ(got.ok, c.expected.ok) << c.body;
    EXPECT_TRUE(got.kind == c.expected.kind) << c.body;
    // The flat claim's reading differs only where the reads found nothing.
    if (got.value.find("names no holder") != std::string::npos) continue;
    // Every other row must read the same through both functions, late answers and errors included.
    const Reading flat = reading<ClaimAnswer>(readRecordOlderAnswer(c.status, c.body), text);
    EXPECT_EQ(flat.value, got.value) << c.body;
    EXPECT_EQ(flat.ok, got.ok) << c.body;
  }
  // The flat claim not made with neither key there: the record was in the
  // way. Without the reads, the answer is not etcd's.
  auto noneHeld = [](std::string_view body) -> std::string {
    // Tells the flag for "neither key is held" from any other answer, and passes an error on as
    // its text.
    Expected<ClaimAnswer> answer = readRecordOlderAnswer(200, body);
    return answer ? (answer->noneHeld ? "none held" : "other") : answer.error().text();
  };
  // An empty read is enough, with a zero count or with no members at all, for one read or two. An
  // answer with no reads in it stays an error, so a body from something other than etcd is not
  // taken for a record that blocked the claim.
  EXPECT_EQ(noneHeld(R"({"responses":[{"response_range":{"count":"0"}}]})"), "none held");
  EXPECT_EQ(noneHeld(R"({"responses":[{"response_range":{}},{"response_range":{}}]})"), "none held");
  EXPECT_EQ(noneHeld(R"({"responses":[]})"), R"(the answer to the claim names no holder: {"responses":[]})");
  EXPECT_EQ(noneHeld(R"({"header":{}})"), R"(the answer to the claim names no holder: {"header":{}})");
}

// A keep-alive through the gateway answers one "result"; a lease etcd no
// longer has comes back without its TTL.
TEST(EtcdAnswers, KeepAlive) {
  auto text = [](const std::int64_t& ttl) { return std::to_string(ttl); };
  struct Case {
    int status;
    std::string body;
    Reading expected;
  } cases[] = {
      {200, std::string(R"({"result":{)") + header + R"(,"ID":"4111121108832506117","TTL":"30"}})", {"30", true}},
      {200, std::string(R"({"result":{)") + header + R"(,"ID":"123"}})", {"0", true}},
      {200,
       R"({"result":{"TTL":"-1"}})",
       {R"(the answer to the lease keep-alive has no TTL: {"result":{"TTL":"-1"}})"}},
      {200, R"({"result":{"TTL":"x"}})", {R"(the answer to the lease keep-alive has no TTL: {"result":{"TTL":"x"}})"}},
      {200,
       R"({"ID":"123","TTL":"30"})",
       {R"(the answer to the lease keep-alive has no result: {"ID":"123","TTL":"30"})"}},
      {401, invalidToken, {"HTTP 401: etcdserver: invalid auth token", false, ErrorKind::credentialsExpired}},
  };
  for (const Case& c : cases) {
    // A missing TTL reads as 0 and is a success, which is how a caller learns that the lease has
    // ended. A TTL that is there but negative or not a number is an error, and so is a TTL outside
    // "result", so a malformed answer is not mistaken for a lost lease.
    const Reading got = reading<std::int64_t>(readKeepAlive(c.status, c.body), text);
    EXPECT_EQ(got.value, c.expected.value) << c.body;
    EXPECT_EQ(got.ok, c.expected.ok) << c.body;
    EXPECT_TRUE(got.kind == c.expected.kind) << c.body;
  }
}

}  // namespace
}  // namespace orbilet
