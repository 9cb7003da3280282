#pragma once
// The opening of the loadable HTTP backend, shared by the native HTTP client
// and SHA-256.

#include "base/error.h"
#include "cluster/http_backend.h"

namespace orbilet {

// The library's file name; CMake's orbilet-http target makes it.
inline constexpr char httpBackendFile[] = "liborbilet-http.so";

// The backend's table. The first call opens httpBackendFile in the folder of
// the program's own file (/proc/self/exe, so with any symbolic link to the
// program followed) and checks its table; the library is never closed. A
// failure is kept and given to every later call: "Could not load the
// cluster's HTTP backend /opt/orbilet/liborbilet-http.so: " and the loader's
// reason. Any thread, several at once.
Expected<const OrbiletHttpBackend*> httpBackend();

}  // namespace orbilet
