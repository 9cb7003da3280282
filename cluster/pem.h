#pragma once
// Certificates out of a PEM file (RFC 7468), for the Windows backend, whose
// certificate store takes them one by one in their binary form.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orbilet {

// The DER bytes of each "CERTIFICATE" block of `text`, in order; other
// blocks (a key, say) and text between blocks are passed over. An error when
// a certificate block is not closed or not base64, or when there is none.
Expected<std::vector<std::string>> pemCertificates(std::string_view text);

}  // namespace orbilet
