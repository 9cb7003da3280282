#pragma once
// One activation of one task claimed in etcd, so that it runs once across
// the machines that share a task file: the keys, the request bodies of etcd's
// JSON gateway, and the reading of its answers. No system call here; the
// HTTP requests are cluster_client's.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbilet {

using ClaimInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The name of a task across the fleet: 64 hex digits of a digest of its
// schedule text (the five fields joined by single spaces) and its command
// (the words after the fifth field joined by single spaces). Each part is
// framed by its length, so no other pair gives the same bytes to digest.
std::string taskKey(std::string_view scheduleText, std::string_view command);

// "2026-12-16T10:00:00Z": the instant in UTC, cut to the whole second.
std::string utcSecondsText(ClaimInstant instant);

// "orbilet/<clusterName>/<taskKey>/<activation in UTC>". Neither the task
// key nor the time holds a '/', so a cluster name with one cannot make a key
// of another cluster's.
std::string claimKey(std::string_view clusterName, std::string_view taskKey, ClaimInstant activation);

// {"node":...,"command":...,"time":"2026-12-16T10:00:01.250Z","claim":...,
// "instance":...}: who claimed the activation, for what, and when (to the
// millisecond); `claimId` is drawn afresh for each claim, so that two claims
// are told apart by their value alone even when they name the same node and
// the same millisecond (twin machines, or one task line written twice), and
// `instance` names the process that claims, so that a machine can tell its
// own claims from another's that goes by the same node name. Bytes that are
// not UTF-8 become U+FFFD.
std::string claimValue(std::string_view node, std::string_view command, ClaimInstant claimedAt,
                       std::string_view claimId, std::string_view instance);

// "orbilet/<clusterName>/<taskKey>/running": held by the machine that runs
// the task while its run lasts, for tasks that must not run twice at once.
// No activation's key ends in "running".
std::string runningKey(std::string_view clusterName, std::string_view taskKey);

// {"node":...,"due":"2026-12-16T10:00:00Z","instance":...}: who runs the
// task, for which activation (to the second).
std::string runningValue(std::string_view node, ClaimInstant due, std::string_view instance);
// The activation a running key's value or a last run's record names; none
// when it names none.
std::optional<ClaimInstant> recordedDue(std::string_view value);

// "orbilet/<clusterName>/<taskKey>/last": the fleet's lasting record of the
// task's last run, on no lease, so that a machine that makes up a run long
// after its activation can tell whether another machine ran that one or a
// later one. No activation's key ends in "last".
std::string lastRunKey(std::string_view clusterName, std::string_view taskKey);

// {"due":"2026-12-16T10:00:00Z","instance":...,"node":...}: who ran which
// activation. It begins with the activation, so that the values of two
// records order as their activations do, byte for byte, as etcd compares
// them; lastRunBelow gives the text that a record of an earlier activation
// orders before, and one of the same or a later activation after.
std::string lastRunValue(std::string_view node, ClaimInstant due, std::string_view instance);
std::string lastRunBelow(ClaimInstant due);

// The node a claim's value names; empty when the value is not one of
// claimValue's.
std::string claimNode(std::string_view value);
// The process a claim's value names; empty when it names none (a value
// written by hand, or by a version that did not name it).
std::string claimInstance(std::string_view value);

// The request bodies, each for POST <endpoint><path>.
inline constexpr std::string_view leaseGrantPath = "/v3/lease/grant";
inline constexpr std::string_view txnPath = "/v3/kv/txn";
inline constexpr std::string_view authenticatePath = "/v3/auth/authenticate";
inline constexpr std::string_view leaseKeepAlivePath = "/v3/lease/keepalive";
inline constexpr std::string_view leaseRevokePath = "/v3/lease/revoke";

// A lease that ends `ttl` after it is granted, with the keys put on it.
std::string leaseGrantBody(std::chrono::seconds ttl);
// The key that a claim also puts, on a lease of its own, and that must not
// be there for the claim to be made: see runningKey.
struct RunningHold {
  std::string key;
  std::string value;
  std::int64_t lease = 0;
};

// The task's record of its last run that a claim puts when it wins: see
// lastRunKey and lastRunValue. `below` is lastRunBelow of the activation.
struct LastRunRecord {
  std::string key;
  std::string value;
  std::string below;
};

// How a claim's transaction treats the task's record of its last run.
enum class ClaimForm {
  // An activation on time, the record there and older, as it is at every
  // activation but a task's first: one flat transaction, which costs etcd
  // about what a put does (a transaction within, even in a branch not
  // taken, costs it the reading of its text). Made only if the record is
  // older too; when it was not made and neither key is held, the record was
  // absent or not older, and the claim is sent again as `recordIfAbsent`.
  recordOlder,
  // An activation on time: the keys alone decide, and the record is put
  // only if absent. An on-time claim is not decided by the record, so that a
  // record wrongly far ahead costs no regular run.
  recordIfAbsent,
  // An activation made up long after it came due: made only if the record
  // is absent or names an earlier activation; otherwise the record is read.
  late,
};

// One transaction: `key` is put with `value` on `lease` only if it has never
// been created (its create_revision is 0), and, with `running`, only if the
// running key is not there either, which is then put as well; otherwise the
// keys are read, so that the answer names their holders. The claim made
// puts `last` too, as `form` says, so that the record keeps the latest
// activation whatever order claims come in.
std::string claimTxnBody(std::string_view key, std::string_view value, std::int64_t lease, const RunningHold* running,
                         const LastRunRecord& last, ClaimForm form);
// The lease named, kept for its TTL from now; or ended, with its keys.
std::string leaseIdBody(std::int64_t lease);
std::string authenticateBody(std::string_view user, std::string_view password);

// What the claim transaction found: the key was created by it, or it was
// there already with the holder's value, or (a claim with a running key) it
// was not, but the running key was, with `runningValue`, or (a late claim)
// neither was, but the task's record of its last run named this activation
// or a later one, with `lastRunValue`.
struct ClaimAnswer {
  bool created = false;
  std::string holderValue{};
  std::optional<std::string> runningValue{};
  std::optional<std::string> lastRunValue{};
  // Not made, and neither key held: see readRecordOlderAnswer.
  bool noneHeld = false;
  bool operator==(const ClaimAnswer&) const = default;
};

// The readings of etcd's answers, given the HTTP status and the body. On
// failure the error says why, without the endpoint (the caller adds it): a
// status other than 200 gives etcd's own `error` text (kind
// credentialsExpired for an `invalid auth token`); a body that is not JSON,
// or lacks a field, says so.
Expected<std::int64_t> readLeaseGrant(int status, std::string_view body);
Expected<std::string> readToken(int status, std::string_view body);
Expected<ClaimAnswer> readClaimAnswer(int status, std::string_view body);
// The answer to a claim of the form recordOlder, which may also be that it
// was not made although neither key is held (`noneHeld`): the record was in
// the way.
Expected<ClaimAnswer> readRecordOlderAnswer(int status, std::string_view body);
// The seconds the lease has left after a keep-alive: 0 when etcd no longer
// has it.
Expected<std::int64_t> readKeepAlive(int status, std::string_view body);
// For answers whose content does not matter (a lease revoked): only the
// status and the error text.
Status readAnyAnswer(int status, std::string_view body);

// Whether an answer leaves the request to another member, as one from a
// member that cannot serve it: a server error (no leader, say), 429 (too many
// requests), 405 (a proxy's), or an answer that is not etcd's at all (a
// member with its JSON gateway off, or a proxy in front of it: another status
// without a JSON object holding etcd's `code` and its `error` or `message`
// text, or 200 without a JSON object). etcd's own refusals (a wrong password,
// an expired token, a lease it no longer has, which it answers with 404) are
// its last word and are read.
bool anotherMemberMayAnswer(int status, std::string_view body);

}  // namespace orbilet
