#include <cstdio>
#include <cstdlib>

#include "cluster/backend_library_posix.h"
#include "cluster/sha256.h"
#include "cluster/sha256_text.h"

namespace orbilet {

std::string sha256Hex(std::string_view bytes) {
  Expected<const OrbiletHttpBackend*> backend = httpBackend();
  unsigned char digest[32];
  if (!backend) {
    // No program reaches here without having opened the backend: a daemon
    // that joins a fleet opens it (openHttpBackend) before its first key.
    std::fprintf(stderr, "%s\n", backend.error().text().c_str());
    std::abort();
  }
  // Fails only without memory for its context.
  if ((*backend)->sha256(bytes.data(), bytes.size(), digest) != 1) std::abort();
  return hexText(digest, sizeof digest);
}

}  // namespace orbilet
