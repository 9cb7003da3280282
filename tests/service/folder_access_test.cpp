/*
 * Feeds access lists written by hand to accessProblems and compares the sentences that
 * describeAccessProblem makes of the result with the expected ones. The first test asks who may
 * change C:\jobs, the second, through Guard::read, who may read C:\etcd.pw. The entries come from
 * the tables and not from a real folder, so a case is added by adding a row. Both tests share the
 * masks, the installer's SID and the helper that builds granting entries.
 */
#include "service/folder_access.h"

#include <gtest/gtest.h>

namespace orbilet {
namespace {

// The SID handed to accessProblems as the installer's. An entry that carries it is no problem even
// with fullControl, in the change test as in the read test.
constexpr char installer[] = "S-1-5-21-1-2-3-1001";
// modify is fullControl less 0xC0040, so it holds neither 0x40000 nor 0x80000: its account is
// reported for write and delete, but not for permissions or ownership.
constexpr std::uint32_t fullControl = 0x1F01FF, modify = 0x1301BF, readExecute = 0x1200A9;

// The true marks an entry that grants its rights. Deny entries are spelt out in the tables with
// false there, and give no problem even with fullControl.
AccessEntry allow(const char* sid, const char* account, std::uint32_t mask) { return {sid, account, true, mask}; }

// A folder made by hand under C:\ (Authenticated Users may modify), one made
// secure, entries of every shape, and a NULL list.
TEST(FolderAccess, OnlyTrustedAccountsMayChangeWhatTheServiceRuns) {
  struct Case {
    const char* what;
    // nullopt is the NULL list, which Windows takes as full access for everyone. It has to stay
    // distinct from a list without entries, which grants nothing.
    std::optional<std::vector<AccessEntry>> entries;
    // One sentence per account, in the order in which accounts first appear. Everyone has 0x40000
    // in the first entry and 0x80000 in the third: both rights stand in one sentence, ahead of the
    // one for Users.
    std::vector<std::string> problems;
  } cases[] = {
      {"made secure",
       std::vector<AccessEntry>{allow("S-1-5-32-544", "BUILTIN\\Administrators", fullControl),
                                allow("S-1-5-18", "NT AUTHORITY\\SYSTEM", fullControl),
                                allow("S-1-5-32-545", "BUILTIN\\Users", readExecute)},
       {}},
      {"made by hand under C:\\",
       std::vector<AccessEntry>{allow("S-1-5-32-544", "BUILTIN\\Administrators", fullControl),
                                allow("S-1-5-18", "NT AUTHORITY\\SYSTEM", fullControl),
                                allow("S-1-5-32-545", "BUILTIN\\Users", readExecute),
                                allow("S-1-5-11", "NT AUTHORITY\\Authenticated Users", modify),
                                allow("S-1-5-11", "NT AUTHORITY\\Authenticated Users", 0xE0010000u)},
       {"NT AUTHORITY\\Authenticated Users may write, delete C:\\jobs"}},
      {"the installer, CREATOR OWNER and TrustedInstaller",
       std::vector<AccessEntry>{allow(installer, "HOST\\admin", fullControl),
                                allow("S-1-3-0", "CREATOR OWNER", 0x10000000),
                                allow("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                                      "NT SERVICE\\TrustedInstaller", fullControl)},
       {}},
      {"each right on its own, merged per account",
       std::vector<AccessEntry>{allow("S-1-1-0", "Everyone", 0x40000), allow("S-1-5-32-545", "BUILTIN\\Users", 0x4),
                                allow("S-1-1-0", "Everyone", 0x80000),
                                allow("S-1-5-4", "NT AUTHORITY\\INTERACTIVE", 0x40),
                                allow("S-1-5-32-546", "BUILTIN\\Guests", 0x40000000)},
       {"Everyone may change permissions, take ownership C:\\jobs", "BUILTIN\\Users may write C:\\jobs",
        "NT AUTHORITY\\INTERACTIVE may delete C:\\jobs", "BUILTIN\\Guests may write C:\\jobs"}},
      {"deny entries and read rights are no problem",
       std::vector<AccessEntry>{{"S-1-1-0", "Everyone", false, fullControl}, allow("S-1-1-0", "Everyone", 0x120089)},
       {}},
      {"a NULL list", std::nullopt, {"Everyone may write, delete, change permissions, take ownership C:\\jobs"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> described;
    for (const AccessProblem& p : accessProblems("C:\\jobs", c.entries, installer)) {
      described.push_back(describeAccessProblem(p));
    }
    // Whole lists are compared, so a problem too many, one missing or a different order fails the
    // case.
    EXPECT_EQ(described, c.problems) << c.what;
  }
}

// The cluster's password file: any account beyond the trusted ones and the
// installer that may read it is a problem, whatever else it may do; rights
// to change it alone are not weighed here.
TEST(FolderAccess, OnlyTrustedAccountsMayReadASecret) {
  struct Case {
    const char* what;
    std::optional<std::vector<AccessEntry>> entries;
    // The right to read is found in 0x1 as well as in the generic masks. 0x2 alone gives no
    // sentence, so Authenticated Users is absent from the three expected.
    std::vector<std::string> problems;
  } cases[] = {
      {"inherited from a folder made by hand",
       std::vector<AccessEntry>{allow("S-1-5-32-544", "BUILTIN\\Administrators", fullControl),
                                allow("S-1-5-18", "NT AUTHORITY\\SYSTEM", fullControl),
                                allow("S-1-5-32-545", "BUILTIN\\Users", readExecute)},
       {"BUILTIN\\Users may read C:\\etcd.pw"}},
      {"the installer alone, and a deny",
       std::vector<AccessEntry>{allow(installer, "HOST\\admin", fullControl),
                                allow("S-1-5-18", "NT AUTHORITY\\SYSTEM", fullControl),
                                {"S-1-1-0", "Everyone", false, fullControl}},
       {}},
      {"generic read, generic all, read data; write alone",
       std::vector<AccessEntry>{allow("S-1-1-0", "Everyone", 0x80000000u),
                                allow("S-1-5-4", "NT AUTHORITY\\INTERACTIVE", 0x10000000),
                                allow("S-1-5-32-546", "BUILTIN\\Guests", 0x1),
                                allow("S-1-5-11", "NT AUTHORITY\\Authenticated Users", 0x2)},
       {"Everyone may read C:\\etcd.pw", "NT AUTHORITY\\INTERACTIVE may read C:\\etcd.pw",
        "BUILTIN\\Guests may read C:\\etcd.pw"}},
      {"a NULL list", std::nullopt, {"Everyone may read C:\\etcd.pw"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> described;
    // The guard changes the verdict on the same entry: BUILTIN\Users with readExecute is no
    // problem for C:\jobs above, but is one here.
    for (const AccessProblem& p : accessProblems("C:\\etcd.pw", c.entries, installer, Guard::read)) {
      described.push_back(describeAccessProblem(p));
    }
    EXPECT_EQ(described, c.problems) << c.what;
  }
}

}  // namespace
}  // namespace orbilet
