// Windows: the persistent IPv6 guard is one Windows Firewall rule.
#include "desktop/network/ipv6guard/firewall_ipv6_backend.h"
#include "desktop/network/ipv6guard/ipv6_guard_platform.h"

namespace velora {

std::unique_ptr<windowsIPv6GuardBackend> newPlatformIPv6GuardBackend(const NetworkCommandHooks& hooks) {
  return std::make_unique<windowsFirewallIPv6Backend>(hooks);
}

}  // namespace velora
