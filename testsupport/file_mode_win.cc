/*
 * Translates between permission bits and Windows access lists. SetTestFileMode writes a list built
 * as SDDL text, then reads it back through TestFileMode to confirm it took effect. Only private or
 * not private survives the trip: a file set to 0640 reads as 0666.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "internal/runtime/utf16.h"
#include "internal/runtime/windows_security_win.h"
#include "testsupport/file_mode.h"

namespace velora::testsupport {
namespace {

// Whether every entry of the list allows, and only SYSTEM, Administrators or `user`.
bool OnlyTrustedEntries(PACL dacl, const std::string& user) {
  if (dacl == nullptr) return false;  // a null list lets everyone in
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;  // denies never widen access
    // Other entry types may place the SID elsewhere, so the list counts as not private.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    Result<std::string> sid = SidToString(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    if (!sid.ok()) return false;
    // The rights granted do not matter: even read access for another SID makes the list open. An
    // empty list grants nobody anything and passes.
    if (*sid != "S-1-5-18" && *sid != "S-1-5-32-544" && *sid != user) return false;
  }
  return true;
}

}  // namespace

uint32_t TestFileMode(const std::string& path) {
  std::wstring wide = Utf8ToWide(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS) {
    return 0;
  }
  Result<std::string> user = ProcessUserSid();
  // dacl points into sd, so this check must come before LocalFree. If the process user is unknown,
  // the list reads as open.
  const bool private_list = user.ok() && OnlyTrustedEntries(dacl, *user);
  LocalFree(sd);
  if (private_list) return folder ? 0700 : 0600;
  return folder ? 0777 : 0666;
}

bool SetTestFileMode(const std::string& path, uint32_t mode) {
  Result<std::string> user = ProcessUserSid();
  if (!user.ok()) return false;
  // Folders pass their entries on to what is created inside.
  const DWORD attributes = GetFileAttributesW(Utf8ToWide(path).c_str());
  const std::string flags =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "OICI" : "";
  // P blocks entries inherited from the parent. A private file gets "(A;;FA;;;SY)" and the like; a
  // folder gets "(A;OICI;FA;;;SY)".
  std::string sddl = "D:P";
  for (const std::string& sid : {std::string("SY"), std::string("BA"), *user}) sddl += "(A;" + flags + ";FA;;;" + sid + ")";
  // Any group or other bit, even write or execute alone, becomes read access for Everyone.
  if ((mode & 077) != 0) sddl += "(A;" + flags + ";FR;;;WD)";
  SddlDescriptor descriptor(sddl);
  if (descriptor.error()) return false;
  std::wstring wide = Utf8ToWide(path);
  if (SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, descriptor.dacl(), nullptr) != ERROR_SUCCESS) {
    return false;
  }
  // Wine answers success and keeps the list it made from the Unix mode.
  return ((TestFileMode(path) & 077) != 0) == ((mode & 077) != 0);
}

}  // namespace velora::testsupport
