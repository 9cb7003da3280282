#pragma once
// Which orbilet this is: the version and the commit it was built from, as the
// build was configured (the only place that knows them), and the platform it
// was built for. Any thread may call these.

#include <string>
#include <string_view>

namespace orbilet {

// The version, in semantic versioning: "1.0.0", or with a pre-release or
// build part ("1.1.0-rc.1").
std::string_view orbiletVersion();

// The commit the build was made from, 12 hex digits, or "unknown" for a
// source tree that was not a git checkout.
std::string_view orbiletCommit();

// The platform the programs were built for: "Windows x64", "Linux x86_64".
std::string_view orbiletPlatform();

// What `program --version` prints, without a line end:
// "orbilet-plan 1.0.0 (commit 0123abcd4567)".
std::string versionText(std::string_view program);

}  // namespace orbilet
