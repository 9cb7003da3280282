#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

#include "cluster/http_client.h"

namespace orbilet {
namespace {

struct EasyFreer {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct HeadersFreer {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

struct Answer {
  std::string body;
  bool tooLong = false;
};

std::size_t keep(char* bytes, std::size_t size, std::size_t count, void* into) {
  Answer& answer = *static_cast<Answer*>(into);
  if (answer.body.size() + size * count > maxAnswerBytes) {
    answer.tooLong = true;
    return 0;  // ends the transfer
  }
  answer.body.append(bytes, size * count);
  return size * count;
}

}  // namespace

Expected<HttpResponse> postJson(const HttpRequest& request) {
  // The library's global setup is not safe beside other threads' first use.
  static std::once_flag setUp;
  static CURLcode setUpCode = CURLE_OK;
  std::call_once(setUp, [] { setUpCode = curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string context = "POST " + request.url + ": ";
  if (setUpCode != CURLE_OK) return Error(context + "curl_global_init: " + curl_easy_strerror(setUpCode));

  std::unique_ptr<CURL, EasyFreer> easy(curl_easy_init());
  if (!easy) return Error(context + "curl_easy_init failed");
  std::unique_ptr<curl_slist, HeadersFreer> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
    if (longer != nullptr) {
      (void)headers.release();
      headers.reset(longer);
    }
    return longer != nullptr;
  };
  bool headersMade = addHeader("Content-Type: application/json");
  // Without this the library waits a second for a "100 Continue" that etcd
  // does not send before larger bodies.
  headersMade = headersMade && addHeader("Expect:");
  for (const auto& [name, value] : request.headers) headersMade = headersMade && addHeader(name + ": " + value);
  if (!headersMade) return Error(context + "curl_slist_append failed");

  Answer answer;
  char detail[CURL_ERROR_SIZE] = "";
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  // Signals would reach whichever thread the daemon runs; the time limit is
  // kept by the library's own polling instead.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeLimit.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeLimit.count()));
  // A proxy set for the daemon's other traffic is no way to a cluster member.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (!request.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, request.caFile.c_str());

  const CURLcode code = curl_easy_perform(e);
  if (answer.tooLong) return Error(context + "the answer is longer than " + std::to_string(maxAnswerBytes) + " bytes");
  if (code != CURLE_OK) {
    // The buffer's text names the step and the figures ("Operation timed
    // out after 2000 milliseconds..."); the code's text is the fallback.
    return Error(context + (detail[0] != '\0' ? detail : curl_easy_strerror(code)),
                 code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timedOut : ErrorKind::general);
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{static_cast<int>(status), std::move(answer.body)};
}

}  // namespace orbilet
