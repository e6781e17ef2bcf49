// The IPv6 leak guard is not built yet: a session that asks for it fails its set-up
// instead of leaving native IPv6 open beside the tunnel.
#include "desktop/network/physical/network_manager.h"

namespace velora {

Error NetworkManager::installWindowsIPv6Guard() {
  return Error::New("IPv6 leak protection is not available in this build; turn off manage_ipv6");
}

Error NetworkManager::checkWindowsIPv6Guard() { return installWindowsIPv6Guard(); }

Error NetworkManager::recoverWindowsIPv6Guard() { return {}; }

}  // namespace velora
