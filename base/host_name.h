#pragma once
// This machine's name, as the fleet's other machines see it in the logs.

#include <string>

#include "base/error.h"

namespace orbilet {

// The host name (on Windows the DNS host name, without the domain).
Expected<std::string> hostName();

}  // namespace orbilet
