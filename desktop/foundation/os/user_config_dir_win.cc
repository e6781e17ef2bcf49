/*
 * Reads the variable as UTF-16, so names outside the ANSI code page survive, and returns UTF-8.
 */
#include "desktop/foundation/os/user_config_dir.h"

#include <windows.h>

#include <cstdlib>

#include "internal/runtime/utf16.h"

namespace velora {

Result<std::string> userConfigDir() {
  const wchar_t* app_data = _wgetenv(L"APPDATA");
  if (app_data == nullptr || app_data[0] == L'\0') return Error::New("%AppData% is not defined");
  return WideToUtf8(app_data);
}

}  // namespace velora
