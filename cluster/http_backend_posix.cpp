// liborbilet-http.so: the POST of the cluster client through libcurl and
// SHA-256 through OpenSSL, behind the table of cluster/http_backend.h. Built
// as a library of its own and opened by cluster/http_client_posix.cpp only
// when a fleet is joined.
//
// Connections are kept: every request's easy handle joins one share handle
// that holds the connections, the resolved names and the TLS sessions, so a
// claim at a boundary finds its member's connection open and pays neither a
// connect nor a handshake. The easy handles themselves are kept in a pool
// and reset between requests, which keeps each one's parsed CA file (the
// library caches it by name) beside its other caches; a CA file whose time
// of modification changed retires the handles that parsed it before. A kept
// connection that the member closed (a restart) is seen closed before it is
// used, or fails before an answer came, and the library then connects again
// for the same request.

#include <curl/curl.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/http_backend.h"

namespace {

struct HeadersFreer {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

struct Keeper {
  OrbiletHttpKeep keep;
  void* into;
};

std::size_t keepBytes(char* bytes, std::size_t size, std::size_t count, void* keeper) {
  const Keeper& k = *static_cast<const Keeper*>(keeper);
  // Any other count than the one given ends the transfer.
  return k.keep(k.into, bytes, size * count) != 0 ? size * count : 0;
}

// The share handle and its locks, one per kind of data, and the idle easy
// handles. Never destroyed: the library is never closed, and requests of
// detached threads may go on while the process ends.
class Kept {
 public:
  Kept() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    for (const curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
      curl_share_setopt(share_, CURLSHOPT_SHARE, data);
    }
  }

  // An easy handle with no options set, from the pool or new, for a request
  // that reads `caFile` (null for none), and its generation, to give back
  // with it; null when none could be made.
  CURL* take(const char* caFile, std::uint64_t& generation) {
    std::vector<CURL*> retired;
    CURL* easy = nullptr;
    {
      std::lock_guard hold(idleMutex_);
      if (caFile != nullptr) noteCaFile(caFile);
      for (Idle& idle : idle_) {
        if (idle.generation != generation_) retired.push_back(idle.easy);
      }
      std::erase_if(idle_, [&](const Idle& idle) { return idle.generation != generation_; });
      generation = generation_;
      if (!idle_.empty()) {
        easy = idle_.back().easy;
        idle_.pop_back();
      }
    }
    for (CURL* old : retired) curl_easy_cleanup(old);
    if (easy != nullptr) return easy;
    return curl_easy_init();
  }

  // Back to the pool, its options cleared and its caches kept, unless a CA
  // file changed since it was taken.
  void give(CURL* easy, std::uint64_t generation) {
    curl_easy_reset(easy);
    {
      std::lock_guard hold(idleMutex_);
      if (generation == generation_) {
        idle_.push_back(Idle{easy, generation});
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

  // Null when the share could not be made: each request then keeps its
  // connections for itself only.
  CURLSH* share() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Kept*>(self)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Kept*>(self)->locks_[index(data)].unlock(); }
  static std::size_t index(curl_lock_data data) {
    const auto at = static_cast<std::size_t>(data);
    return at < CURL_LOCK_DATA_LAST ? at : 0;
  }

  // A file's time of modification not seen before starts a new generation
  // of handles: the older ones hold the file as it was.
  void noteCaFile(const char* caFile) {
    std::error_code error;
    const std::filesystem::file_time_type changed = std::filesystem::last_write_time(caFile, error);
    if (error) return;
    auto [seen, added] = caFiles_.try_emplace(caFile, changed);
    if (!added && seen->second != changed) {
      seen->second = changed;
      ++generation_;
    }
  }

  struct Idle {
    CURL* easy;
    std::uint64_t generation;
  };

  CURLSH* const share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex idleMutex_;
  std::vector<Idle> idle_;
  std::uint64_t generation_ = 0;
  std::map<std::string, std::filesystem::file_time_type> caFiles_;
};

Kept& kept() {
  static Kept* const made = new Kept;
  return *made;
}

// An easy handle taken from the pool, given back at the end of its request.
struct EasyGiver {
  std::uint64_t generation;
  void operator()(CURL* easy) const noexcept { kept().give(easy, generation); }
};

int failed(char* detail, std::size_t detailSize, const char* text, int code = orbiletHttpFailed) {
  if (detailSize > 0) std::snprintf(detail, detailSize, "%s", text);
  return code;
}

int post(const OrbiletHttpPost* request, OrbiletHttpKeep keep, void* into, int* status, char* detail,
         std::size_t detailSize) {
  // The library's global setup is not safe beside other threads' first use.
  static std::once_flag setUp;
  static CURLcode setUpCode = CURLE_OK;
  std::call_once(setUp, [] { setUpCode = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (setUpCode != CURLE_OK) {
    return failed(detail, detailSize, (std::string("curl_global_init: ") + curl_easy_strerror(setUpCode)).c_str());
  }

  std::uint64_t generation = 0;
  CURL* taken = kept().take(request->caFile, generation);
  std::unique_ptr<CURL, EasyGiver> easy(taken, EasyGiver{generation});
  if (!easy) return failed(detail, detailSize, "curl_easy_init failed");
  std::unique_ptr<curl_slist, HeadersFreer> headers;
  auto addHeader = [&](const char* line) {
    curl_slist* longer = curl_slist_append(headers.get(), line);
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
  for (std::size_t i = 0; i < request->headerCount; ++i)
    headersMade = headersMade && addHeader(request->headerLines[i]);
  if (!headersMade) return failed(detail, detailSize, "curl_slist_append failed");

  Keeper keeper{keep, into};
  char curlDetail[CURL_ERROR_SIZE] = "";
  CURL* e = easy.get();
  if (kept().share() != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, kept().share());
  curl_easy_setopt(e, CURLOPT_URL, request->url);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, request->body);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->bodySize));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, keepBytes);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &keeper);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, curlDetail);
  // Signals would reach whichever thread the daemon runs; the time limit is
  // kept by the library's own polling instead.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, request->timeLimit);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, request->timeLimit);
  // A proxy set for the daemon's other traffic is no way to a cluster member.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (request->caFile != nullptr) curl_easy_setopt(e, CURLOPT_CAINFO, request->caFile);

  const CURLcode code = curl_easy_perform(e);
  if (code != CURLE_OK) {
    // The buffer's text names the step and the figures ("Operation timed
    // out after 2000 milliseconds..."); the code's text is the fallback.
    return failed(detail, detailSize, curlDetail[0] != '\0' ? curlDetail : curl_easy_strerror(code),
                  code == CURLE_OPERATION_TIMEDOUT ? orbiletHttpTimedOut : orbiletHttpFailed);
  }
  long answered = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answered);
  *status = static_cast<int>(answered);
  return orbiletHttpDone;
}

int sha256(const void* bytes, std::size_t size, unsigned char* digest) {
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int made = 0;
  // Fetched once: a digest named for each call is looked up each time.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = fetched != nullptr ? fetched : EVP_sha256();
  if (EVP_Digest(bytes, size, full, &made, md, nullptr) != 1 || made != 32) return 0;
  std::memcpy(digest, full, 32);
  return 1;
}

constexpr OrbiletHttpBackend table{orbiletHttpAbiVersion, post, sha256};

}  // namespace

extern "C" __attribute__((visibility("default"))) const OrbiletHttpBackend* orbilet_http_backend() { return &table; }
