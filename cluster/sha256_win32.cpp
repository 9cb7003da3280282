#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "cluster/sha256.h"
#include "cluster/sha256_text.h"

namespace orbilet {

std::string sha256Hex(std::string_view bytes) {
  // The provider is opened once, for every thread: opening it is the
  // costly step, and its handle serves hashes on any thread.
  static const BCRYPT_ALG_HANDLE algorithm = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    return BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ? opened
                                                                                                       : nullptr;
  }();
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[32];
  // The algorithm is part of the system: these fail only without memory.
  const bool done = algorithm != nullptr &&
                    BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)) &&
                    BCRYPT_SUCCESS(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                                    static_cast<ULONG>(bytes.size()), 0)) &&
                    BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, sizeof digest, 0));
  if (hash != nullptr) ::BCryptDestroyHash(hash);
  if (!done) std::abort();
  return hexText(digest, sizeof digest);
}

}  // namespace orbilet
