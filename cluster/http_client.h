#pragma once
// The HTTP requests of the cluster client: one POST of a JSON body, over
// http or https. Natively libcurl, in a library of its own that is opened
// only when needed (liborbilet-http.so beside the program); WinHTTP on
// Windows (https through Schannel).

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orbilet {

struct HttpRequest {
  // "http://host:port/path" or "https://...".
  std::string url;
  std::string body;
  // Sent besides "Content-Type: application/json".
  std::vector<std::pair<std::string, std::string>> headers;
  // For the whole request: connecting, sending, waiting for the answer and
  // reading it.
  std::chrono::milliseconds timeLimit{2000};
  // A PEM file of the certificate authorities that an https server's chain
  // must lead to; empty for the system's own.
  std::string caFile;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  bool operator==(const HttpResponse&) const = default;
};

// The longest answer read: etcd's answers to a claim are a few hundred
// bytes, and a server that sends more is not one to wait for.
inline constexpr std::size_t maxAnswerBytes = 1 << 20;

// Makes the backend ready before the first request, so that a program that
// cannot have one says so where it joins the cluster. Natively it opens
// liborbilet-http.so in the folder of the program's own file (symbolic links
// to the program followed), once per process; on failure: "Could not load
// the cluster's HTTP backend <path>: " and the loader's reason (the file
// missing, not a library of this machine, of another build). WinHTTP is part
// of the system: nothing to do there. postJson and sha256Hex open the backend
// themselves when this was not called. Any thread.
Status openHttpBackend();

// Sends the request and reads the whole answer, whatever its status. On
// failure (the connection refused, the time limit passed, the server's
// certificate refused, an answer over maxAnswerBytes, a URL that cannot be
// read, the backend not opened...) the error begins with "POST <url>: " and
// says why; when the time limit passed, its kind is
// timedOut (the server may have done what it was asked). Any thread may call
// it, several at once.
Expected<HttpResponse> postJson(const HttpRequest& request);

}  // namespace orbilet
