#include "cluster/claim.h"

#include <charconv>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utc_text.h"
#include "base/utf.h"
#include "cluster/base64.h"
#include "cluster/sha256.h"

namespace orbilet {
namespace {

using Json = nlohmann::json;

// Non-UTF-8 bytes become U+FFFD rather than failing the whole text: a
// command's bytes are the task file's, whatever they are.
std::string dumped(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// `text` as a JSON string, quoted, as dumped writes it.
std::string quoted(std::string_view text) { return dumped(Json(std::string(text))); }

// A piece of a body for an error text: short, on one line, with what could
// pass for a line of the log or raw bytes spelled out (see escapedText). The
// cut falls between characters.
std::string excerpt(std::string_view body) {
  constexpr std::size_t most = 200;
  if (body.size() <= most) return escapedText(body);
  std::size_t cut = most;
  // body[cut] is the first byte dropped; a continuation byte there means the cut splits a
  // character. A UTF-8 character has at most three of them, so three steps suffice: with one at
  // bytes 199 to 201, the cut moves from 200 to 199. The limit keeps a run of stray bytes from
  // eating the excerpt.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80; ++back) --cut;
  return escapedText(body.substr(0, cut)) + "...";
}

// The body as JSON, or the error for a body that is not; an error status
// gives etcd's own text.
Expected<Json> parsed(int status, std::string_view body, std::string_view what) {
  // With exceptions off, a bad body gives a discarded value, which is not an object. It is judged
  // only after the status, because an error answer may well be plain text.
  Json json = Json::parse(body, nullptr, false);
  if (status != 200) {
    std::string text = "HTTP " + std::to_string(status);
    if (json.is_object() && json.contains("error") && json["error"].is_string()) {
      const std::string error = json["error"].get<std::string>();
      text += ": " + escapedText(error);
      // The kind is taken from the wording, not the status. ClusterClient::claim renews its token
      // on credentialsExpired and its lease on absent, once each; an error of another kind ends
      // the claim.
      if (error.find("invalid auth token") != std::string::npos) {
        return Error(text, ErrorKind::credentialsExpired);
      }
      if (error.find("requested lease not found") != std::string::npos) return Error(text, ErrorKind::absent);
    } else if (!body.empty()) {
      text += ": " + excerpt(body);
    }
    return Error(text);
  }
  if (json.is_discarded() || !json.is_object()) {
    return Error("the answer to the " + std::string(what) + " is not a JSON object: " + excerpt(body));
  }
  return json;
}

// etcd writes 64-bit numbers as strings; a number is taken too.
std::optional<std::int64_t> integer(const Json& json) {
  if (json.is_number_integer()) return json.get<std::int64_t>();
  if (!json.is_string()) return std::nullopt;
  const std::string& text = json.get_ref<const std::string&>();
  std::int64_t value = 0;
  // The whole string must be the number: "12x", a leading space or a value beyond 64 bits gives
  // nothing.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string taskKey(std::string_view scheduleText, std::string_view command) {
  // The lengths keep the boundary between the parts: "ab" and "c" give "2:ab1:c", while "a" and
  // "bc" give "1:a2:bc".
  std::string framed;
  framed += std::to_string(scheduleText.size()) + ":";
  framed += scheduleText;
  framed += std::to_string(command.size()) + ":";
  framed += command;
  return sha256Hex(framed);
}

std::string utcSecondsText(ClaimInstant instant) { return utcText(instant, false); }

namespace {

// "orbilet/<clusterName>/<taskKey>/<last>": a key of the task's.
std::string keyOfTask(std::string_view clusterName, std::string_view taskKey, std::string_view last) {
  std::string key = "orbilet/";
  key += clusterName;
  key += '/';
  key += taskKey;
  key += '/';
  key += last;
  return key;
}

}  // namespace

std::string claimKey(std::string_view clusterName, std::string_view taskKey, ClaimInstant activation) {
  return keyOfTask(clusterName, taskKey, utcSecondsText(activation));
}

std::string runningKey(std::string_view clusterName, std::string_view taskKey) {
  return keyOfTask(clusterName, taskKey, "running");
}

std::string runningValue(std::string_view node, ClaimInstant due, std::string_view instance) {
  return "{\"due\":\"" + utcText(due, false) + "\",\"instance\":" + quoted(instance) + ",\"node\":" + quoted(node) +
         "}";
}

std::string lastRunKey(std::string_view clusterName, std::string_view taskKey) {
  return keyOfTask(clusterName, taskKey, "last");
}

std::string lastRunBelow(ClaimInstant due) { return "{\"due\":\"" + utcText(due, false) + "\""; }

std::string lastRunValue(std::string_view node, ClaimInstant due, std::string_view instance) {
  // The activation first, whatever order a JSON object keeps.
  return lastRunBelow(due) + ",\"instance\":" + quoted(instance) + ",\"node\":" + quoted(node) + "}";
}

std::string claimValue(std::string_view node, std::string_view command, ClaimInstant claimedAt,
                       std::string_view claimId, std::string_view instance) {
  return "{\"claim\":" + quoted(claimId) + ",\"command\":" + quoted(command) + ",\"instance\":" + quoted(instance) +
         ",\"node\":" + quoted(node) + ",\"time\":\"" + utcText(claimedAt, true) + "\"}";
}

namespace {

std::string stringField(std::string_view value, const char* name) {
  const Json json = Json::parse(value, nullptr, false);
  // The order matters: operator[] on a const object needs the key to exist, so contains is asked
  // first.
  if (!json.is_object() || !json.contains(name) || !json[name].is_string()) return "";
  return json[name].get<std::string>();
}

}  // namespace

std::string claimNode(std::string_view value) { return stringField(value, "node"); }

std::optional<ClaimInstant> recordedDue(std::string_view value) { return parseUtcText(stringField(value, "due")); }

std::string claimInstance(std::string_view value) { return stringField(value, "instance"); }

std::string leaseGrantBody(std::chrono::seconds ttl) { return dumped(Json{{"TTL", ttl.count()}}); }

namespace {

// A transaction's body written out as text: each of its strings is base64
// or digits, with nothing to escape, and a claim at the boundary spends no
// time on a JSON tree.
class TxnText {
 public:
  static std::string absent(std::string_view key64) {
    return R"({"key":")" + std::string(key64) + R"(","target":"CREATE","create_revision":"0"})";
  }
  static std::string older(std::string_view key64, std::string_view below) {
    return R"({"key":")" + std::string(key64) + R"(","target":"VALUE","result":"LESS","value":")" +
           base64Encode(below) + "\"}";
  }
  static std::string put(std::string_view key64, std::string_view value, std::optional<std::int64_t> lease) {
    std::string text = R"({"request_put":{"key":")" + std::string(key64) + R"(","value":")" + base64Encode(value) + '"';
    if (lease) text += R"(,"lease":")" + std::to_string(*lease) + '"';
    return text + "}}";
  }
  static std::string range(std::string_view key64) {
    return R"({"request_range":{"key":")" + std::string(key64) + "\"}}";
  }
  static std::string list(const std::vector<std::string>& items) {
    std::string text = "[";
    for (const std::string& item : items) text += (text.size() > 1 ? "," : "") + item;
    return text + "]";
  }
  static std::string txn(const std::vector<std::string>& compare, const std::vector<std::string>& success,
                         const std::vector<std::string>& failure) {
    return R"({"compare":)" + list(compare) + R"(,"success":)" + list(success) + R"(,"failure":)" + list(failure) + "}";
  }
  static std::string within(const std::vector<std::string>& compare, const std::vector<std::string>& success,
                            const std::vector<std::string>& failure) {
    return R"({"request_txn":)" + txn(compare, success, failure) + "}";
  }
};

}  // namespace

std::string claimTxnBody(std::string_view key, std::string_view value, std::int64_t lease, const RunningHold* running,
                         const LastRunRecord& last, ClaimForm form) {
  const std::string key64 = base64Encode(key);
  const std::string last64 = base64Encode(last.key);
  std::vector<std::string> compare{TxnText::absent(key64)};
  std::vector<std::string> success{TxnText::put(key64, value, lease)};
  std::vector<std::string> reads{TxnText::range(key64)};
  if (running) {
    const std::string running64 = base64Encode(running->key);
    compare.push_back(TxnText::absent(running64));
    success.push_back(TxnText::put(running64, running->value, running->lease));
    reads.push_back(TxnText::range(running64));
  }
  const std::string putLast = TxnText::put(last64, last.value, std::nullopt);
  switch (form) {
    case ClaimForm::recordOlder:
      compare.push_back(TxnText::older(last64, last.below));
      success.push_back(putLast);
      break;
    case ClaimForm::recordIfAbsent:
      success.push_back(TxnText::within({TxnText::absent(last64)}, {putLast}, {}));
      break;
    case ClaimForm::late: {
      // A compare of a key that is absent is false whatever it asks, hence
      // two transactions, one within the other.
      success.push_back(putLast);
      const std::string ifOlder =
          TxnText::within({TxnText::older(last64, last.below)}, success, {TxnText::range(last64)});
      success = {TxnText::within({TxnText::absent(last64)}, success, {ifOlder})};
      break;
    }
  }
  return TxnText::txn(compare, success, reads);
}

std::string leaseIdBody(std::int64_t lease) { return dumped(Json{{"ID", std::to_string(lease)}}); }

std::string authenticateBody(std::string_view user, std::string_view password) {
  return dumped(Json{{"name", std::string(user)}, {"password", std::string(password)}});
}

Expected<std::int64_t> readLeaseGrant(int status, std::string_view body) {
  Expected<Json> json = parsed(status, body, "lease grant");
  if (!json) return json.error();
  const std::optional<std::int64_t> id = json->contains("ID") ? integer((*json)["ID"]) : std::nullopt;
  // Zero means "no lease" to etcd: a key put with it would never expire.
  if (!id || *id <= 0) return Error("the answer to the lease grant has no lease ID: " + excerpt(body));
  return *id;
}

Expected<std::string> readToken(int status, std::string_view body) {
  Expected<Json> json = parsed(status, body, "authentication");
  if (!json) return json.error();
  if (!json->contains("token") || !(*json)["token"].is_string() ||
      (*json)["token"].get_ref<const std::string&>().empty()) {
    return Error("the answer to the authentication has no token: " + excerpt(body));
  }
  return (*json)["token"].get<std::string>();
}

namespace {

Expected<ClaimAnswer> readAnswer(int status, std::string_view body, bool mayFindNone) {
  Expected<Json> json = parsed(status, body, "claim");
  if (!json) return json.error();
  // The failure branch is told by the absence of "succeeded": etcd leaves
  // out fields at their default value.
  auto succeeded = [](const Json& txn) { return txn.contains("succeeded") && txn["succeeded"] == true; };
  // The value of the key that the read at `pointer` found; none when it
  // found none.
  auto found = [&](const Json& within, const std::string& pointer) -> Expected<std::optional<std::string>> {
    const Json::json_pointer kv(pointer + "/response_range/kvs/0");
    if (!within.contains(kv) || !within.at(kv).is_object()) return std::optional<std::string>();
    // An empty value is left out like any default.
    const Json value = within.at(kv).value("value", Json(""));
    std::optional<std::string> bytes = value.is_string() ? base64Decode(value.get<std::string>()) : std::nullopt;
    if (!bytes) return Error("the answer to the claim has a holder's value that is not base64: " + excerpt(body));
    return bytes;
  };
  if (succeeded(*json)) {
    // A late claim's puts lie within the transactions that look at the
    // task's record of its last run: made in one of them, or the record
    // read in the inner one's failure.
    static const Json::json_pointer outer("/responses/0/response_txn");
    static const Json::json_pointer inner("/responses/0/response_txn/responses/0/response_txn");
    if (!json->contains(outer)) return ClaimAnswer{true};
    if (succeeded(json->at(outer))) return ClaimAnswer{true};
    if (!json->contains(inner) || !json->at(inner).is_object()) {
      return Error("the answer to the claim names no record of the last run: " + excerpt(body));
    }
    if (succeeded(json->at(inner))) return ClaimAnswer{true};
    Expected<std::optional<std::string>> last = found(json->at(inner), "/responses/0");
    if (!last) return last.error();
    if (!*last) return Error("the answer to the claim names no record of the last run: " + excerpt(body));
    ClaimAnswer answer;
    answer.lastRunValue = std::move(**last);
    return answer;
  }
  Expected<std::optional<std::string>> holder = found(*json, "/responses/0");
  if (!holder) return holder.error();
  if (*holder) return ClaimAnswer{false, std::move(**holder)};
  Expected<std::optional<std::string>> running = found(*json, "/responses/1");
  if (!running) return running.error();
  if (*running) return ClaimAnswer{false, "", std::move(*running)};
  // The reads are there, and found nothing.
  static const Json::json_pointer read("/responses/0/response_range");
  if (mayFindNone && json->contains(read) && json->at(read).is_object()) {
    ClaimAnswer answer;
    answer.noneHeld = true;
    return answer;
  }
  return Error("the answer to the claim names no holder: " + excerpt(body));
}

}  // namespace

Expected<ClaimAnswer> readClaimAnswer(int status, std::string_view body) { return readAnswer(status, body, false); }

Expected<ClaimAnswer> readRecordOlderAnswer(int status, std::string_view body) {
  return readAnswer(status, body, true);
}

Expected<std::int64_t> readKeepAlive(int status, std::string_view body) {
  Expected<Json> json = parsed(status, body, "lease keep-alive");
  if (!json) return json.error();
  // A lease etcd no longer has is answered without its TTL, which is 0.
  static const Json::json_pointer ttl("/result/TTL");
  if (!json->contains("result") || !(*json)["result"].is_object()) {
    return Error("the answer to the lease keep-alive has no result: " + excerpt(body));
  }
  if (!json->contains(ttl)) return 0;
  const std::optional<std::int64_t> seconds = integer(json->at(ttl));
  if (!seconds || *seconds < 0) return Error("the answer to the lease keep-alive has no TTL: " + excerpt(body));
  return *seconds;
}

Status readAnyAnswer(int status, std::string_view body) {
  Expected<Json> json = parsed(status, body, "request");
  if (!json) return json.error();
  return Status::success();
}

bool anotherMemberMayAnswer(int status, std::string_view body) {
  if (status >= 500 || status == 429 || status == 405) return true;
  // A 200 is read again by the caller: here its text is only checked to
  // be a JSON object, without building it.
  if (status == 200) {
    const std::size_t start = body.find_first_not_of(" \t\r\n");
    return start == std::string_view::npos || body[start] != '{' || !Json::accept(body);
  }
  const Json json = Json::parse(body, nullptr, false);
  if (!json.is_object()) return true;
  const bool hasText = (json.contains("error") && json["error"].is_string()) ||
                       (json.contains("message") && json["message"].is_string());
  return !hasText || !json.contains("code") || !json["code"].is_number_integer();
}

}  // namespace orbilet
