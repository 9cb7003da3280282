#pragma once
// Who may change what a service running as LocalSystem runs: the verdict on
// one path's access list, as plain logic with the entries passed in, and the
// system's side that reads and sets the lists (Windows only). Under
// LocalSystem whoever can write orbilet.ini, put a program into the folder or
// replace the service's program owns the machine, so only Administrators,
// SYSTEM, TrustedInstaller, the account that installs (and CREATOR OWNER,
// which stands for whoever creates a file) may write, delete, change the
// permissions of or take ownership of them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orbilet {

// One entry of an access list as the system gives it.
struct AccessEntry {
  std::string sid;      // "S-1-5-32-545"
  std::string account;  // "BUILTIN\\Users", for the message
  bool allow = true;
  std::uint32_t mask = 0;
};

// An account beyond the trusted ones with rights to change a path.
struct AccessProblem {
  std::string account;
  std::string rights;  // "write, delete, change permissions, take ownership"
  std::string path;
  bool operator==(const AccessProblem&) const = default;
};

// What a check guards against: accounts that may change a path (what the
// service runs), or accounts that may read one (a secret it holds).
enum class Guard { change, read };

// The problems of `path`, whose access list is `entries`, or none at all
// (a NULL list, which lets everyone do everything). Every allow entry counts,
// inherited ones and those for what is created inside too; deny entries are
// not weighed (a deny can only take rights away, so the verdict errs on the
// safe side). `installer` is the SID of the account that installs.
std::vector<AccessProblem> accessProblems(const std::string& path,
                                          const std::optional<std::vector<AccessEntry>>& entries,
                                          const std::string& installer, Guard guard = Guard::change);

// "BUILTIN\\Users may write, delete C:\\orbilet".
std::string describeAccessProblem(const AccessProblem& problem);

// The system's side, Windows only.

// What is wrong with who may change the folder `dir`, its task file when
// there is one, and the folder that holds the program `program`, one line
// each ("BUILTIN\\Users may write, delete C:\\jobs"); a list that cannot be
// read gives the system's text instead. Empty when only the trusted accounts
// and the account this process runs as may change them.
std::vector<std::string> accessFaults(const std::string& dir, const std::string& program);

// What is wrong with who may read the secret file `path` (the cluster's
// password): one line for each account beyond the trusted ones and this
// process's own that may read it, or the system's text when its list cannot
// be read. Empty when only they may.
std::vector<std::string> secretFaults(const std::string& path);

// Gives `dir` a list of its own, the old entries dropped: full control for
// Administrators and SYSTEM, read and execute for Users, inherited by what is
// inside. Nothing on success, the system's text on failure.
Status secureFolder(const std::string& dir);

}  // namespace orbilet
