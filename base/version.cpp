/*
 * Hands out the constants of the generated header as views and builds the version line from them.
 */
#include "base/version.h"

// Made by CMake in the build folder.
#include "orbilet_build.h"

namespace orbilet {

std::string_view orbiletVersion() { return ORBILET_BUILD_VERSION; }

std::string_view orbiletCommit() { return ORBILET_BUILD_COMMIT; }

std::string_view orbiletPlatform() { return ORBILET_BUILD_PLATFORM; }

std::string versionText(std::string_view program) {
  // A copy, so the result does not depend on how long `program` lives.
  std::string text(program);
  text += ' ';
  text += orbiletVersion();
  text += " (commit ";
  text += orbiletCommit();
  text += ')';
  return text;
}

}  // namespace orbilet
