/*
 * Takes the first usable of two environment variables, without checking that the folder exists.
 */
#include "desktop/foundation/os/user_config_dir.h"

#include <cstdlib>

namespace velora {

Result<std::string> userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty value fails this test too.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.config";
  return Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

}  // namespace velora
