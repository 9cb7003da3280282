// The access lists of orbilet-service's folders as Windows keeps them: read
// for the verdict of folder_access.h, and set by --secure-folder.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/scoped_handle_win32.h"
#include "base/system_error.h"
#include "base/utf.h"
#include "daemon/task_file.h"
#include "service/folder_access.h"

namespace orbilet {
namespace {

// The text form is what accessProblems compares. Windows allocates the string with LocalAlloc, so
// LocalMemory takes it over before the conversion, which may throw. A SID that cannot be converted
// gives an empty text.
std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "";
  const LocalMemory<wchar_t> owned(text);
  return wideToUtf8(owned.get());
}

// Falls back to the SID's text when no name is found, as for a deleted account, so that the
// message still points at someone. An account without a domain is given without the backslash.
std::string accountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) return sidText(sid);
  const std::string account = wideToUtf8(name);
  return domainSize > 0 && domain[0] != 0 ? wideToUtf8(domain) + "\\" + account : account;
}

// The SID of the account this program runs as.
std::string installerSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return "";
  const ScopedHandle token(raw);
  // The first call only asks for the size. The SID lies in the same buffer, behind the TOKEN_USER
  // that points to it, so its text has to be made while the buffer lives.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return "";
  return sidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// The allow and deny entries of a path's access list; none for a NULL list.
Expected<std::optional<std::vector<AccessEntry>>> readAccess(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = ::GetNamedSecurityInfoW(utf8ToWide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                             nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return systemError("GetNamedSecurityInfo " + path, code);
  // dacl points into this descriptor, which must therefore stay alive until the entries are copied
  // out.
  const LocalMemory<void> owned(descriptor);
  // Success with a null dacl means there is no list, and everyone has full access. It must stay
  // distinct from a list without entries, which grants nobody anything.
  if (dacl == nullptr) return std::optional<std::vector<AccessEntry>>();
  std::vector<AccessEntry> entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    // Both types have the same layout, a mask and then the SID stored in place from SidStart, so
    // one cast serves for both.
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      PSID sid = const_cast<DWORD*>(&allowed->SidStart);
      entries.push_back(
          AccessEntry{sidText(sid), accountName(sid), header->AceType == ACCESS_ALLOWED_ACE_TYPE, allowed->Mask});
    }
  }
  return std::optional<std::vector<AccessEntry>>(std::move(entries));
}

}  // namespace

std::vector<std::string> accessFaults(const std::string& dir, const std::string& program) {
  std::vector<std::string> paths = {dir};
  const std::string tasks = dir + "\\" + std::string(taskFileName);
  // The task file has a list of its own, which may grant more than the folder's. It need not exist
  // yet, and reading the list of an absent file would only add an error.
  if (::GetFileAttributesW(utf8ToWide(tasks).c_str()) != INVALID_FILE_ATTRIBUTES) paths.push_back(tasks);
  // "C:\\orbilet\\service.exe" is cut to "C:\\orbilet": whoever may change that folder could
  // replace the program in it.
  paths.push_back(program.substr(0, program.find_last_of('\\')));
  const std::string me = installerSid();
  std::vector<std::string> faults;
  for (const std::string& path : paths) {
    Expected<std::optional<std::vector<AccessEntry>>> entries = readAccess(path);
    if (!entries) {
      faults.push_back(entries.error().text());
      // One unreadable list does not end the check, so the caller gets the faults of the other
      // paths as well.
      continue;
    }
    for (const AccessProblem& p : accessProblems(path, *entries, me)) faults.push_back(describeAccessProblem(p));
  }
  return faults;
}

std::vector<std::string> secretFaults(const std::string& path) {
  Expected<std::optional<std::vector<AccessEntry>>> entries = readAccess(path);
  if (!entries) return {entries.error().text()};
  std::vector<std::string> faults;
  for (const AccessProblem& p : accessProblems(path, *entries, installerSid(), Guard::read)) {
    faults.push_back(describeAccessProblem(p));
  }
  return faults;
}

Status secureFolder(const std::string& dir) {
  BYTE admins[SECURITY_MAX_SID_SIZE], system[SECURITY_MAX_SID_SIZE], users[SECURITY_MAX_SID_SIZE];
  // size goes in as the room in the buffer and comes out as the SID's length, so it is set again
  // before each call.
  DWORD size = sizeof admins;
  ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size);
  size = sizeof system;
  ::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size);
  size = sizeof users;
  ::CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size);
  EXPLICIT_ACCESS_W access[3] = {};
  const std::pair<BYTE*, DWORD> grants[3] = {{admins, GENERIC_ALL},
                                             {system, GENERIC_ALL},
                                             {users, GENERIC_READ | GENERIC_EXECUTE}};
  for (int i = 0; i < 3; ++i) {
    access[i].grfAccessPermissions = grants[i].second;
    // No old list is handed to SetEntriesInAclW, so the new one holds these three grants and
    // nothing else.
    access[i].grfAccessMode = SET_ACCESS;
    access[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    // With TRUSTEE_IS_SID this field carries a pointer to a SID instead of a name, hence the cast.
    access[i].Trustee.ptstrName = reinterpret_cast<LPWSTR>(grants[i].first);
  }
  PACL acl = nullptr;
  if (const DWORD code = ::SetEntriesInAclW(3, access, nullptr, &acl); code != ERROR_SUCCESS) {
    return systemError("SetEntriesInAcl", code);
  }
  const LocalMemory<ACL> owned(acl);
  std::wstring path = utf8ToWide(dir);
  // The PROTECTED flag stops inheritance from the parent folder. Without it the parent's
  // inheritable entries would be added to the new list again, and could bring back the rights just
  // dropped.
  const DWORD code = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, acl, nullptr);
  if (code != ERROR_SUCCESS) return systemError("SetNamedSecurityInfo " + dir, code);
  return Status::success();
}

}  // namespace orbilet
