// The per-user configuration folder of the platform, the root of the desktop program's
// data folder and of the managed-mode state folders.
//
// Linux: $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config, else none.
// Windows: %APPDATA% (the roaming application data folder), else none.
// Reads the environment at every call; any thread.
#pragma once

#include <string>

#include "internal/runtime/result.h"

namespace velora {

// The folder, or an error saying why the platform cannot tell it.
Result<std::string> userConfigDir();

}  // namespace velora
