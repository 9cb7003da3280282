/*
 * Puts the command, unescaped, behind the interpreter's name and fixed switches.
 */
#include "launch/interpreter.h"

namespace orbilet {

std::string interpreterCommandLine(std::string_view command) {
  return std::string(interpreterName) + " /d /c \"" + std::string(command) + "\"";
}

}  // namespace orbilet
