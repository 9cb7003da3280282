#pragma once
// The lookup of a program through PATH and PATHEXT, as the Windows backend
// of process.h does it, with the environment and the file system passed in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orbilet {

// What the lookup asks of the environment and the file system.
class LookupSystem {
 public:
  virtual ~LookupSystem() = default;
  // The value of a variable, its name matched without regard to case;
  // nothing when the variable is not defined (an empty value is defined).
  virtual std::optional<std::string> variable(std::string_view name) const = 0;
  // Whether `path` names an existing object that is not a directory, links
  // followed. A relative path is taken against the working directory.
  virtual bool exists(const std::string& path) const = 0;
  // Whether both paths can be examined and name the same file (volume and
  // file index), links not followed.
  virtual bool sameFile(const std::string& a, const std::string& b) const = 0;
};

// The path of the file to start for `name`, or the lookup error.
//
// A name holding ':', '\' or '/' is only probed. Any other name is probed in
// the working directory (unless NoDefaultCurrentDirectoryInExePath is
// defined) and then in each PATH entry in turn; the first absolute hit wins.
// A hit in the working directory, or through a relative PATH entry, is never
// run: unless it is the very file an absolute entry yields, the lookup fails.
// Example, PATHEXT unset, PATH "C:\Windows\system32", working directory
// holding no cmd file: "cmd" gives "C:\Windows\system32\cmd.com" if that
// exists, else "C:\Windows\system32\cmd.exe".
Expected<std::string> lookUpProgram(std::string_view name, const LookupSystem& system);

// The extensions to probe: PATHEXT lower-cased and split at ';', empty items
// dropped, each given a leading '.'; ".com .exe .bat .cmd" when unset or
// empty.
std::vector<std::string> extensionList(const std::optional<std::string>& pathExt);

// A Windows path made lexically clean: '/' becomes '\', repeated separators
// collapse, "." and ".." elements are resolved ("C:\a\..\b\.\c" gives
// "C:\b\c"; "..\x" stays).
std::string cleanPath(std::string_view path);

// Whether a Windows path is absolute ("C:\x", "\\server\share\x"); "C:x" and
// "\x" are not.
bool isAbsolutePath(std::string_view path);

// "launch: \"cmd\": " followed by the reason.
Error lookupError(std::string_view name, std::string_view reason);

inline constexpr std::string_view notFoundReason = "executable file not found in %PATH%";
inline constexpr std::string_view workingDirectoryReason = "cannot run executable found relative to current directory";

}  // namespace orbilet
