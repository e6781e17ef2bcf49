/*
 * Finds a Linux adapter's index by name and passes name checks to the Linux normalizer. Index 0
 * means not found, and errno supplies the reason.
 */
#include <net/if.h>

#include <cerrno>
#include <cstring>

#include "desktop/network/tun/tun_interface.h"

namespace velora {

Result<std::string> normalizePlatformTunName(std::string_view name) { return normalizeLinuxTunName(name); }

Result<SystemInterface> PlatformLookupInterface(const std::string& name) {
  unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return Errorf("interface %s: %s", name, std::strerror(errno));
  return SystemInterface{static_cast<int>(index), name};
}

}  // namespace velora
