#include "launch/interpreter.h"

namespace orbilet {

std::string interpreterCommandLine(std::string_view command) {
  return std::string(interpreterName) + " /c \"" + std::string(command) + "\"";
}

}  // namespace orbilet
