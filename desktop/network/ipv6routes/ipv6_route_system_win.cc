// Windows form of the IPv6 capture routes: route cmdlets through the hidden
// "-EncodedCommand" PowerShell runner (15 s limit), 64 routes per run.
#include "desktop/foundation/os/gateway_runner.h"
#include "desktop/network/ipv6routes/ipv6_route_scripts.h"

namespace velora {
namespace {

// Each call runs one script and keeps no route state between calls, so List reflects the system at
// that moment.
class windowsIPv6RouteSystem : public IPv6RouteSystem {
 public:
  Result<std::vector<ipv6OSRoute>> List(const Ctx& ctx) override {
    CommandOutput out = runner_.Run(ctx, gatewayPowerShell(windowsIPv6RouteInventoryScript()));
    // A failed run returns its own error before any parsing, so partial output cannot hide it
    // behind a JSON error.
    if (out.error) return out.error;
    return parseWindowsIPv6RouteInventory(out.output);
  }
  Result<std::vector<ipv6InterfaceAddress>> Addresses(const Ctx& ctx) override {
    CommandOutput out = runner_.Run(ctx, gatewayPowerShell(windowsIPv6AddressInventoryScript()));
    if (out.error) return out.error;
    return parseWindowsIPv6AddressInventory(out.output);
  }
  Error Add(const Ctx& ctx, const std::vector<std::string>& prefixes, int64_t ifIndex, int metric) override {
    // An empty batch succeeds without starting PowerShell.
    if (prefixes.empty()) return Error();
    // The whole list goes into one script; splitting long lists into batches is left to the
    // caller.
    return runner_.Run(ctx, gatewayPowerShell(windowsIPv6RouteAddScript(prefixes, ifIndex, metric))).error;
  }

 private:
  gatewayExecRunner runner_;
};

}  // namespace

std::shared_ptr<IPv6RouteSystem> platformIPv6RouteSystem() { return std::make_shared<windowsIPv6RouteSystem>(); }

}  // namespace velora
