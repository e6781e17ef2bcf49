/*
 * Asks Windows for its system folder and falls back to the standard path.
 */
#include <windows.h>

#include "desktop/foundation/os/system_programs.h"
#include "internal/runtime/utf16.h"

namespace velora {

std::string windowsSystemDirectory() {
  wchar_t buffer[MAX_PATH + 1] = {};
  UINT length = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  // A length above MAX_PATH is the size needed, not text written.
  if (length == 0 || length > MAX_PATH) return "C:\\Windows\\System32";
  return WideToUtf8(std::wstring_view(buffer, length));
}

}  // namespace velora
