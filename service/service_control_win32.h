#pragma once
// What the Windows files of orbilet-service share.

#include <string>

namespace orbilet {

// The full path of this process's program ("C:\\orbilet\\orbilet-service.exe").
std::string programPath();

}  // namespace orbilet
