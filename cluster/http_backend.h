#pragma once
// The table of functions through which the cluster library reaches a backend
// that the program opens at run time (natively liborbilet-http.so, the
// libcurl and OpenSSL code, opened only when the daemon joins a fleet, so
// that a daemon without one maps neither). Plain C types alone cross it: the
// library and the program agree on it whatever else differs between their
// builds, and abiVersion tells a library of another build.

#include <stddef.h>

extern "C" {

// Raised whenever the table or a record below changes shape or meaning.
enum { orbiletHttpAbiVersion = 1 };

// What post() gives back.
enum { orbiletHttpDone = 0, orbiletHttpFailed = 1, orbiletHttpTimedOut = 2 };

struct OrbiletHttpPost {
  const char* url;
  const char* body;
  size_t bodySize;
  // Whole lines ("Name: value"), sent besides "Content-Type: application/json".
  const char* const* headerLines;
  size_t headerCount;
  // For the whole request, in milliseconds.
  long timeLimit;
  // A PEM file of certificate authorities, or null for the system's own.
  const char* caFile;
};

// Takes the next `size` bytes of the answer's body; returns 0 to end the
// transfer there (post() then fails).
typedef int (*OrbiletHttpKeep)(void* into, const char* bytes, size_t size);

struct OrbiletHttpBackend {
  unsigned abiVersion;
  // Sends one POST and hands its body to keep(into, ...) as it arrives.
  // orbiletHttpDone: *status is the answer's status, whatever it is.
  // Otherwise the reason is written, NUL-terminated and cut to fit, into
  // detail[detailSize]; orbiletHttpTimedOut when the time limit passed. Any
  // thread may call it, several at once.
  int (*post)(const OrbiletHttpPost* request, OrbiletHttpKeep keep, void* into, int* status, char* detail,
              size_t detailSize);
  // The SHA-256 digest of size bytes into digest[32]; 0 when it could not be
  // computed (no memory), 1 otherwise. Any thread.
  int (*sha256)(const void* bytes, size_t size, unsigned char* digest);
};

// The one function the library exports (named httpBackendEntry below): its
// table, valid while the library is open. Any thread.
typedef const OrbiletHttpBackend* (*OrbiletHttpBackendEntry)(void);

}  // extern "C"

namespace orbilet {

inline constexpr char httpBackendEntry[] = "orbilet_http_backend";

}  // namespace orbilet
