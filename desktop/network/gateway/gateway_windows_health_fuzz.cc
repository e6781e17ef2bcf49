// The Windows health snapshot reader on arbitrary script output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/network/gateway/gateway_windows_health.h"
#include "desktop/network/gateway/gateway_windows_state.h"

namespace {

velora::gatewayState Journal() {
  velora::gatewayState s;
  s.version = 2;
  s.owner = "0a1b000000000000";
  s.spec.platform = "windows";
  s.spec.tun = "Velora VPN";
  s.spec.config.Mode = "nat";
  s.spec.config.LANInterface = "Ethernet 2";
  s.spec.config.AllowedSources = {"10.8.0.0/24"};
  s.routes["10.8.0.0/24"] = velora::kGatewayRouteCreated;
  velora::setWindowsGatewayRecord(&s, {"638400000000000000", "192.168.50.10/32", velora::kWindowsNATInternalOnly,
                                       {{"Velora VPN", 7, "Disabled", ""}, {"Ethernet 2", 3, "Enabled", ""}}});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const velora::gatewayState journal = Journal();
  (void)velora::validateWindowsGatewayHealthSnapshot(journal, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
