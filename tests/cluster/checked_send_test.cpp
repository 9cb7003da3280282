// The order of a request with a secret over a connection whose certificate
// this program checks: a fake backend logs what it did and what reached the
// server, so that the log shows whether the secret ever went out before (or
// without) a certificate that passed.

#include "cluster/checked_send.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace orbilet {
namespace {

struct FakeBackend {
  // Each verification takes the next verdict: "" passes, any other text is
  // the refusal.
  std::deque<std::string> verdicts;
  // Whether the backend asks before writing the secret request (a status
  // callback that runs), or never does.
  bool asksBeforeWrite = false;
  std::string probeError, finishError;
  std::vector<std::string> log;

  CheckedSendSteps steps() {
    return CheckedSendSteps{
        .probe = [this]() -> Status {
          if (!probeError.empty()) return Error(probeError);
          log.push_back("server got the probe");
          return Status::success();
        },
        .finishProbe = [this]() -> Status {
          if (!finishError.empty()) return Error(finishError);
          log.push_back("probe answer read");
          return Status::success();
        },
        .verify = [this]() -> Status {
          const std::string verdict = verdicts.empty() ? "no verdict left" : verdicts.front();
          if (!verdicts.empty()) verdicts.pop_front();
          log.push_back(verdict.empty() ? "verified" : "refused");
          if (verdict.empty()) return Status::success();
          return Error(verdict);
        },
        .sendSecret = [this](const std::function<bool()>& mayWrite) -> Expected<HttpResponse> {
          if (asksBeforeWrite && !mayWrite()) return Error("request closed");
          log.push_back("server got the secret");
          return HttpResponse{200, "answer"};
        },
    };
  }
};

TEST(CheckedSend, TheSecretOnlyAfterACertificateThatPassed) {
  struct Case {
    const char* name;
    std::deque<std::string> verdicts;
    bool asksBeforeWrite;
    std::string probeError, finishError;
    std::vector<std::string> log;
    std::string result;  // "200 answer", or the error
  } cases[] = {
      {"refused at the probe, the callback never runs",
       {"not the CA file's"},
       false,
       "",
       "",
       {"server got the probe", "refused"},
       "not the CA file's"},
      {"refused at the probe, the callback would run",
       {"not the CA file's"},
       true,
       "",
       "",
       {"server got the probe", "refused"},
       "not the CA file's"},
      {"verified, the callback never runs: checked again after the answer",
       {"", ""},
       false,
       "",
       "",
       {"server got the probe", "verified", "probe answer read", "server got the secret", "verified"},
       "200 answer"},
      {"verified, the callback checks the connection the secret takes",
       {"", ""},
       true,
       "",
       "",
       {"server got the probe", "verified", "probe answer read", "verified", "server got the secret"},
       "200 answer"},
      {"verified, then the secret's own connection refused in the callback",
       {"", "another server"},
       true,
       "",
       "",
       {"server got the probe", "verified", "probe answer read", "refused"},
       "another server"},
      {"verified, the callback never runs, refused after the answer: the answer is dropped",
       {"", "another server"},
       false,
       "",
       "",
       {"server got the probe", "verified", "probe answer read", "server got the secret", "refused"},
       "another server"},
      {"the probe fails", {}, true, "could not connect", "", {}, "could not connect"},
      {"the probe's answer cannot be read",
       {""},
       false,
       "",
       "timed out",
       {"server got the probe", "verified"},
       "timed out"},
  };
  for (const Case& c : cases) {
    FakeBackend backend{.verdicts = c.verdicts,
                        .asksBeforeWrite = c.asksBeforeWrite,
                        .probeError = c.probeError,
                        .finishError = c.finishError,
                        .log = {}};
    Expected<HttpResponse> answer = sendChecked(backend.steps());
    EXPECT_EQ(backend.log, c.log) << c.name;
    EXPECT_EQ(answer ? std::to_string(answer->status) + " " + answer->body : answer.error().text(), c.result) << c.name;
  }
}

// On a kept connection there is no probe, and the secret still goes out
// only on a connection that passed.
TEST(CheckedSend, OnAKeptConnectionTheSecretAloneStillChecked) {
  struct Case {
    const char* name;
    std::deque<std::string> verdicts;
    bool asksBeforeWrite;
    std::vector<std::string> log;
    std::string result;
  } cases[] = {
      {"the callback checks the kept connection", {""}, true, {"verified", "server got the secret"}, "200 answer"},
      {"the callback refuses it", {"another server"}, true, {"refused"}, "another server"},
      {"no callback: checked after the answer", {""}, false, {"server got the secret", "verified"}, "200 answer"},
      {"no callback, refused after the answer: dropped",
       {"another server"},
       false,
       {"server got the secret", "refused"},
       "another server"},
  };
  for (const Case& c : cases) {
    FakeBackend backend{
        .verdicts = c.verdicts, .asksBeforeWrite = c.asksBeforeWrite, .probeError = "", .finishError = "", .log = {}};
    Expected<HttpResponse> answer = sendCheckedOnKept(backend.steps());
    EXPECT_EQ(backend.log, c.log) << c.name;
    EXPECT_EQ(answer ? std::to_string(answer->status) + " " + answer->body : answer.error().text(), c.result) << c.name;
  }
}

}  // namespace
}  // namespace orbilet
