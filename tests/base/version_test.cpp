/*
 * Checks that the build's version is a semantic version, its numbers without leading zeros, and
 * that the platform text matches the system compiled for. The commit differs between builds, so it
 * must only be non-empty and appear in versionText.
 */
#include "base/version.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace orbilet {
namespace {

TEST(Version, SemanticVersionAndThePlatformBuiltFor) {
  const std::string version(orbiletVersion());
  EXPECT_TRUE(std::regex_match(
      version, std::regex(R"((0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?)")))
      << version;
  EXPECT_FALSE(orbiletCommit().empty());
#if defined(_WIN32)
  EXPECT_TRUE(std::string(orbiletPlatform()).starts_with("Windows ")) << orbiletPlatform();
#else
  EXPECT_TRUE(std::string(orbiletPlatform()).starts_with("Linux ")) << orbiletPlatform();
#endif
  EXPECT_EQ(versionText("orbilet-plan"), "orbilet-plan " + version + " (commit " + std::string(orbiletCommit()) + ")");
}

}  // namespace
}  // namespace orbilet
