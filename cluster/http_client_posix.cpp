// postJson through the loadable backend (libcurl): see backend_library_posix.h.

#include <string>
#include <vector>

#include "cluster/backend_library_posix.h"
#include "cluster/http_client.h"

namespace orbilet {
namespace {

// Turns an HttpRequest into the plain C record that the backend takes, and the outcome back into
// an HttpResponse or an Error. postJson gets the function table from httpBackend() and calls its
// post(), which hands each piece of the body to keep(), and that gathers them in an Answer on
// postJson's stack. The URL, body and header lines are lent as pointers, so they must stay valid
// until post() returns.
struct Answer {
  std::string body;
  bool tooLong = false;
};

int keep(void* into, const char* bytes, std::size_t size) {
  Answer& answer = *static_cast<Answer*>(into);
  // Checked before appending, so the body never passes the limit: with 1048570 bytes held, 6 more
  // are taken and 7 end the transfer.
  if (answer.body.size() + size > maxAnswerBytes) {
    answer.tooLong = true;
    return 0;
  }
  answer.body.append(bytes, size);
  return 1;
}

}  // namespace

Status openHttpBackend() {
  Expected<const OrbiletHttpBackend*> backend = httpBackend();
  if (!backend) return backend.error();
  return Status::success();
}

Expected<HttpResponse> postJson(const HttpRequest& request) {
  const std::string context = "POST " + request.url + ": ";
  Expected<const OrbiletHttpBackend*> backend = httpBackend();
  if (!backend) return Error(context + backend.error().text());

  std::vector<std::string> lines;
  lines.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) lines.push_back(name + ": " + value);
  // Filled only once `lines` is complete, since a vector that grows may move its strings and leave
  // these pointers dangling.
  std::vector<const char*> linePointers;
  linePointers.reserve(lines.size());
  for (const std::string& line : lines) linePointers.push_back(line.c_str());
  const OrbiletHttpPost post{request.url.c_str(),
                             request.body.data(),
                             request.body.size(),
                             linePointers.data(),
                             linePointers.size(),
                             static_cast<long>(request.timeLimit.count()),
                             request.caFile.empty() ? nullptr : request.caFile.c_str()};

  Answer answer;
  int status = 0;
  char detail[512] = "";
  const int outcome = (*backend)->post(&post, keep, &answer, &status, detail, sizeof detail);
  // Tested before the outcome: the 0 from keep() makes post() fail as well, with a detail that
  // would not name the limit.
  if (answer.tooLong) return Error(context + "the answer is longer than " + std::to_string(maxAnswerBytes) + " bytes");
  if (outcome != orbiletHttpDone) {
    return Error(context + detail, outcome == orbiletHttpTimedOut ? ErrorKind::timedOut : ErrorKind::general);
  }
  return HttpResponse{status, std::move(answer.body)};
}

}  // namespace orbilet
