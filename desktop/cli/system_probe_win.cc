/*
 * Answers two questions about the Windows user, one by running a system command and one through
 * the Windows API.
 */
#include <windows.h>

#include "desktop/cli/system_probe.h"
#include "desktop/foundation/os/process.h"
#include "desktop/foundation/os/system_programs.h"
#include "internal/runtime/utf16.h"

namespace velora::cli {

bool runningAsAdministrator() {
  // "net session" succeeds only for administrators.
  gatewayCommand command{windowsNetPath(), {"session"}, ""};
  return !runProcess(Context::Background(), command).error;
}

std::vector<std::string> systemClientUILanguages() {
  ULONG count = 0;
  ULONG size = 0;
  // Without a buffer this call only reports the needed size in wide characters.
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) return {};
  std::wstring buffer(size, L'\0');
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size)) return {};
  std::vector<std::string> out;
  // The names lie end to end and an empty one closes the list: "de-DE\0en-US\0\0" gives two
  // entries.
  for (const wchar_t* p = buffer.c_str(); *p != L'\0'; p += wcslen(p) + 1) out.push_back(WideToUtf8(p));
  return out;
}

}  // namespace velora::cli
