#include <openssl/evp.h>

#include <cstdlib>

#include "cluster/sha256.h"
#include "cluster/sha256_text.h"

namespace orbilet {

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Fails only without memory for its context.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) std::abort();
  return hexText(digest, size);
}

}  // namespace orbilet
