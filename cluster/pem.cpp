/*
 * Walks the text once from front to back, cutting out what stands between each pair of markers and
 * decoding it; the first bad block fails the whole call, dropping those already decoded.
 */
#include "cluster/pem.h"

#include <optional>

#include "cluster/base64.h"

namespace orbilet {

Expected<std::vector<std::string>> pemCertificates(std::string_view text) {
  static constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view end = "-----END CERTIFICATE-----";
  std::vector<std::string> certificates;
  for (std::size_t at = text.find(begin); at != std::string_view::npos; at = text.find(begin, at)) {
    const std::size_t bodyStart = at + begin.size();
    const std::size_t bodyEnd = text.find(end, bodyStart);
    if (bodyEnd == std::string_view::npos) {
      // Counted from 1: with two certificates already decoded, the message names certificate 3.
      return Error("certificate " + std::to_string(certificates.size() + 1) + " has no END line");
    }
    std::string body;
    for (char c : text.substr(bodyStart, bodyEnd - bodyStart)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body += c;
    }
    std::optional<std::string> der = base64Decode(body);
    // A block with only whitespace between its markers is refused here too.
    if (!der || der->empty()) {
      return Error("certificate " + std::to_string(certificates.size() + 1) + " is not base64");
    }
    certificates.push_back(std::move(*der));
    // The next search starts behind this END marker, so each pass moves forward and the loop ends.
    at = bodyEnd + end.size();
  }
  if (certificates.empty()) return Error("no certificate in PEM form");
  return certificates;
}

}  // namespace orbilet
