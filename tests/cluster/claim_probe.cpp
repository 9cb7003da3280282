// Drives the cluster layer from the end-to-end tests, against a real etcd:
//
//   claim_probe post URL BODY [--limit MS] [--ca FILE] [--token TOKEN]
//               [--repeat N]
//     one POST through the platform's HTTP backend (TOKEN as the
//     Authorization header); prints
//     "status CODE ELAPSED_MS" and the body on the next line, or
//     "error ELAPSED_MS: TEXT". --repeat sends it N times, one after the
//     other, on the connections kept; ELAPSED in microseconds with
//     --micros.
//   claim_probe claim ENDPOINTS CLUSTER NODE TASK_LINE [--at UTC] [--user U]
//               [--password P] [--ca FILE] [--window S] [--request-limit MS]
//               [--claim-limit MS] [--repeat N] [--pause-ms MS] [--late]
//     claims the activation at UTC (2026-12-16T10:00:00Z by default) of the
//     task line (five schedule fields, then the command) through a
//     ClusterClient with the comma-separated ENDPOINTS; prints "key KEY"
//     once, then for each claim "won ELAPSED_MS", "lost to NODE ELAPSED_MS"
//     or "error ELAPSED_MS: TEXT". --repeat claims the activations of the
//     following minutes too, --pause-ms apart, with the same client. Each
//     claim is made as at the time of its activation (the client's wall
//     clock starts there). With --late, the claims are late ones, made
//     only over an earlier record of the task's last run; one lost to the
//     record prints "lost to NODE, which ran UTC ELAPSED_MS". With --ahead,
//     each activation's lease is granted before its claim, outside the
//     time measured, as the daemon does before a boundary. With --micros,
//     the times are in microseconds.
//
// Exits 0 whatever the outcome, 2 on a usage error.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster/claim.h"
#include "cluster/cluster_client.h"
#include "cluster/http_client.h"

namespace {

using namespace orbilet;
using std::chrono::milliseconds;

int usage(const std::string& why) {
  std::cerr << "claim_probe: " << why << "\n";
  return 2;
}

bool inMicros = false;

long long elapsedSince(std::chrono::steady_clock::time_point start) {
  const auto span = std::chrono::steady_clock::now() - start;
  if (inMicros) return std::chrono::duration_cast<std::chrono::microseconds>(span).count();
  return std::chrono::duration_cast<milliseconds>(span).count();
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

bool parseUtc(const std::string& text, ClaimInstant& instant) {
  int year, month, day, hour, minute, second;
  char zone = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%c", &year, &month, &day, &hour, &minute, &second, &zone) != 7 ||
      zone != 'Z') {
    return false;
  }
  const std::chrono::sys_days date = std::chrono::year(year) / month / day;
  instant = ClaimInstant(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("post or claim?");
  const std::string verb = args[0];
  std::vector<std::string> positional;
  ClusterSettings settings;
  ClaimInstant activation;
  parseUtc("2026-12-16T10:00:00Z", activation);
  milliseconds limit(2000);
  int repeat = 1;
  milliseconds pause(0);
  std::string token;
  bool late = false;
  bool ahead = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--late" || arg == "--ahead" || arg == "--micros") {
      (arg == "--late" ? late : arg == "--ahead" ? ahead : inMicros) = true;
      continue;
    }
    if (i + 1 >= args.size()) return usage(arg + " needs a value");
    const std::string value = args[++i];
    if (arg == "--limit") {
      limit = milliseconds(std::atoll(value.c_str()));
    } else if (arg == "--token") {
      token = value;
    } else if (arg == "--ca") {
      settings.caFile = value;
    } else if (arg == "--at") {
      if (!parseUtc(value, activation)) return usage("--at takes 2026-12-16T10:00:00Z");
    } else if (arg == "--user") {
      settings.user = value;
    } else if (arg == "--password") {
      settings.password = value;
    } else if (arg == "--window") {
      settings.window = std::chrono::seconds(std::atoll(value.c_str()));
    } else if (arg == "--request-limit") {
      settings.requestLimit = milliseconds(std::atoll(value.c_str()));
    } else if (arg == "--claim-limit") {
      settings.claimLimit = milliseconds(std::atoll(value.c_str()));
    } else if (arg == "--repeat") {
      repeat = std::atoi(value.c_str());
    } else if (arg == "--pause-ms") {
      pause = milliseconds(std::atoll(value.c_str()));
    } else {
      return usage("unknown option " + arg);
    }
  }

  if (verb == "post") {
    if (positional.size() != 2) return usage("post URL BODY");
    HttpRequest request;
    request.url = positional[0];
    request.body = positional[1];
    request.timeLimit = limit;
    request.caFile = settings.caFile;
    if (!token.empty()) request.headers.emplace_back("Authorization", token);
    for (int i = 0; i < repeat; ++i) {
      const auto start = std::chrono::steady_clock::now();
      Expected<HttpResponse> response = postJson(request);
      const long long elapsed = elapsedSince(start);
      if (response) {
        std::cout << "status " << response->status << " " << elapsed << "\n" << response->body << "\n";
      } else {
        std::cout << "error " << elapsed << ": " << response.error().text() << "\n";
      }
    }
    return 0;
  }

  if (verb != "claim" || positional.size() != 4) return usage("claim ENDPOINTS CLUSTER NODE TASK_LINE");
  settings.endpoints = split(positional[0], ',');
  settings.clusterName = positional[1];
  settings.node = positional[2];
  const std::vector<std::string> words = split(positional[3], ' ');
  if (words.size() < 6) return usage("a task line has five schedule fields and a command");
  std::string schedule, command;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string& part = i < 5 ? schedule : command;
    part += (part.empty() ? "" : " ") + words[i];
  }
  const std::string task = taskKey(schedule, command);
  std::cout << "key " << claimKey(settings.clusterName, task, activation) << "\n" << std::flush;
  ClaimInstant due = activation;
  auto start = std::chrono::steady_clock::now();
  ClusterClient client(
      settings, postJson, [] { return std::chrono::steady_clock::now(); },
      [&] { return due + (std::chrono::steady_clock::now() - start); });
  for (int i = 0; i < repeat; ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    due = activation + std::chrono::minutes(i);
    start = std::chrono::steady_clock::now();
    if (ahead) {
      if (Status granted = client.leaseAhead(due); !granted.ok()) {
        std::cout << "error 0: " << granted.error().text() << "\n";
        continue;
      }
    }
    start = std::chrono::steady_clock::now();
    Expected<ClaimOutcome> outcome = late ? client.claimLate(task, due, command) : client.claim(task, due, command);
    const long long elapsed = elapsedSince(start);
    if (!outcome) {
      std::cout << "error " << elapsed << ": " << outcome.error().text() << "\n";
    } else if (outcome->won) {
      std::cout << "won " << elapsed << "\n";
    } else {
      std::cout << "lost to " << outcome->holder;
      if (outcome->lastRun) std::cout << ", which ran " << utcSecondsText(*outcome->lastRun);
      std::cout << " " << elapsed << "\n";
    }
    std::cout << std::flush;
  }
  return 0;
}
