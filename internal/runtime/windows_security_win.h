// Windows only: the string form of the current process user's SID, read from the
// process token, and security descriptors built from their text form. Included by
// *_win.cc files only (atomic writer, state folder, private files).
#pragma once

#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "internal/runtime/format.h"
#include "internal/runtime/result.h"
#include "internal/runtime/utf16.h"

namespace velora {

inline Error WindowsError(const char* what, DWORD code) {
  return Errorf("%s: Windows error %d", what, static_cast<unsigned>(code));
}

inline Result<std::string> SidToString(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return WindowsError("convert SID", GetLastError());
  std::string out = WideToUtf8(text);
  LocalFree(text);
  return out;
}

inline Result<std::string> ProcessUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return WindowsError("open process token", GetLastError());
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    DWORD err = GetLastError();
    CloseHandle(token);
    return WindowsError("read token user", err);
  }
  CloseHandle(token);
  return SidToString(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// A security descriptor built from SDDL text; freed on destruction.
class SddlDescriptor {
 public:
  explicit SddlDescriptor(const std::string& sddl) {
    std::wstring wide = Utf8ToWide(sddl);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
      error_ = WindowsError("build security descriptor", GetLastError());
    }
  }
  ~SddlDescriptor() {
    if (sd_) LocalFree(sd_);
  }
  SddlDescriptor(const SddlDescriptor&) = delete;
  SddlDescriptor& operator=(const SddlDescriptor&) = delete;
  const Error& error() const { return error_; }
  PSECURITY_DESCRIPTOR get() const { return sd_; }
  PACL dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    GetSecurityDescriptorDacl(sd_, &present, &acl, &defaulted);
    return present ? acl : nullptr;
  }
  PSID owner() const {
    BOOL defaulted = FALSE;
    PSID sid = nullptr;
    GetSecurityDescriptorOwner(sd_, &sid, &defaulted);
    return sid;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  Error error_;
};

}  // namespace velora
