// Windows only: the string form of the current process user's SID, read from the
// process token. Included by *_win.cc files of the state folder and the foundation.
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

}  // namespace velora
