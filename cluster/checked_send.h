#pragma once
// The order in which a request that carries a secret (a password, a token)
// goes out when the server's certificate is checked by this program rather
// than by the TLS library: a request without a secret first, to make the
// connection and learn its certificate; the check of that certificate; and
// only then the request with the secret, on the connection checked. A
// refused certificate ends it before the secret is sent. The backend's steps
// are passed in, so that the order does not depend on what its library does.

#include <functional>

#include "base/error.h"
#include "cluster/http_client.h"

namespace orbilet {

struct CheckedSendSteps {
  // Sends a request that carries no secret, on a new connection; done once
  // it is written (the handshake is behind it), its answer not yet read.
  std::function<Status()> probe;
  // Reads the probe's answer to its end, so that its connection is free for
  // the next request.
  std::function<Status()> finishProbe;
  // Checks the certificate of the connection last used: the probe's, or, on
  // the way of the secret request, the one that request took.
  std::function<Status()> verify;
  // Sends the request with the secret and reads its answer. The backend
  // calls `mayWrite` once the connection of that request is chosen and
  // before a byte of it is written, and writes nothing when it gives false;
  // a backend may not get the chance to call it.
  std::function<Expected<HttpResponse>(const std::function<bool()>& mayWrite)> sendSecret;
};

// Probe, verify, finish the probe, then the secret: never the secret before
// a certificate of that server passed `verify`. Gives the secret request's
// answer, or the first error met: the probe's, the verdict, the send's. When
// the backend asked `mayWrite` and it was refused, the verdict is the error;
// when it never asked, the connection is verified again once the answer is
// in, and the answer is dropped if it is refused. The calling thread only.
Expected<HttpResponse> sendChecked(const CheckedSendSteps& steps);

// The secret request alone, on a connection checked by an earlier request
// and kept (no probe): its connection is verified before the write when the
// backend asks, and after the answer when it does not, the answer dropped
// when refused, as in sendChecked. A backend that finds the kept connection
// gone, and cannot make a checked one without a probe, fails it; the caller
// then goes the whole way with sendChecked. The calling thread only.
Expected<HttpResponse> sendCheckedOnKept(const CheckedSendSteps& steps);

}  // namespace orbilet
