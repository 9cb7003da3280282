/*
 * Turns the access entries of one path into the accounts that hold guarded rights they should not
 * have. accessProblems passes over deny entries, the installing account and the fixed SIDs below,
 * then merges the masks of the remaining entries by account name. Each merged mask goes to
 * rightsIn, whose empty answer means the account is no problem. The code makes no system calls and
 * keeps no state, so the verdict depends on its arguments alone.
 */
#include "service/folder_access.h"

#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace orbilet {
namespace {

// Access mask bits (winnt.h): the generic rights, and the specific file and
// folder rights that change something or read it.
constexpr std::uint32_t genericAll = 0x10000000, genericWrite = 0x40000000, genericRead = 0x80000000;
constexpr std::uint32_t readData = 0x1, writeData = 0x2, appendData = 0x4, deleteChild = 0x40, deleteRight = 0x10000,
                        writeDac = 0x40000, writeOwner = 0x80000;

struct Right {
  std::uint32_t bits;
  std::string_view name;
};
// One shared bit is enough to earn a name, and genericAll is in each row, so that bit alone yields
// all four names.
constexpr std::array<Right, 4> changeRights = {{
    {genericAll | genericWrite | writeData | appendData, "write"},
    {genericAll | deleteRight | deleteChild, "delete"},
    {genericAll | writeDac, "change permissions"},
    {genericAll | writeOwner, "take ownership"},
}};
constexpr std::array<Right, 1> readRights = {{{genericAll | genericRead | readData, "read"}}};

constexpr std::array<std::string_view, 4> trusted = {
    "S-1-5-32-544",                                                    // Administrators
    "S-1-5-18",                                                        // SYSTEM
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
    "S-1-3-0",                                                         // CREATOR OWNER
};

// Names come in table order. Mask 0x1301BF holds writeData, appendData and deleteRight, so
// Guard::change gives "write, delete"; 0x1200A9 gives nothing there, but "read" under Guard::read.
std::string rightsIn(std::uint32_t mask, Guard guard) {
  const std::span<const Right> rights = guard == Guard::read ? std::span<const Right>(readRights) : changeRights;
  std::string names;
  for (const Right& right : rights) {
    if ((mask & right.bits) == 0) continue;
    if (!names.empty()) names += ", ";
    names += right.name;
  }
  return names;
}

}  // namespace

std::vector<AccessProblem> accessProblems(const std::string& path,
                                          const std::optional<std::vector<AccessEntry>>& entries,
                                          const std::string& installer, Guard guard) {
  // A missing list is judged as genericAll for Everyone. A list that is present but empty grants
  // nothing and gives no problems.
  if (!entries) return {AccessProblem{"Everyone", rightsIn(genericAll, guard), path}};
  // Each untrusted account with the rights of all its allow entries, in the
  // order the list first names it.
  std::vector<std::pair<std::string, std::uint32_t>> granted;
  for (const AccessEntry& entry : *entries) {
    if (!entry.allow || entry.sid == installer) continue;
    bool isTrusted = false;
    for (std::string_view sid : trusted) isTrusted = isTrusted || entry.sid == sid;
    if (isTrusted) continue;
    // Masks 0x2 and 0x10000 for one account merge into 0x10002, so it is reported once, as "write,
    // delete".
    auto found = granted.begin();
    while (found != granted.end() && found->first != entry.account) ++found;
    if (found == granted.end()) {
      granted.emplace_back(entry.account, entry.mask);
    } else {
      found->second |= entry.mask;
    }
  }
  std::vector<AccessProblem> problems;
  for (const auto& [account, mask] : granted) {
    const std::string names = rightsIn(mask, guard);
    if (!names.empty()) problems.push_back(AccessProblem{account, names, path});
  }
  return problems;
}

std::string describeAccessProblem(const AccessProblem& problem) {
  return problem.account + " may " + problem.rights + " " + problem.path;
}

}  // namespace orbilet
