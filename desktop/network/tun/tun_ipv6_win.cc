// Windows: the IPv6 address and interface settings through the "-EncodedCommand" runner,
// with a context that nothing cancels (the 15 s limit still applies).
#include "desktop/foundation/os/gateway_runner.h"
#include "desktop/network/tun/tun_interface.h"
#include "desktop/network/tun/tun_ipv6.h"

namespace velora {

Error platformConfigureTunIPv6(const std::string& adapter, const std::string& address, int mtu) {
  Result<SystemInterface> found = PlatformLookupInterface(adapter);
  if (!found.ok()) return Errorf("find adapter %q: %w", adapter, found.error());
  gatewayExecRunner runner;
  return runner.Run(Context::Background(), gatewayPowerShell(windowsTunIPv6Script(found->index, mtu, address))).error;
}

}  // namespace velora
