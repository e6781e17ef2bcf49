// Decodes arbitrary bytes as a control-service route view and as a heartbeat
// acknowledgement of one submitted route.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/network/gateway/gateway_heartbeat.h"
#include "desktop/network/gateway/gateway_reports.h"

namespace {

// Account and device IDs are fixed so that input bytes can repeat them; a route view with other
// IDs stops at the identity check and never reaches the approval and health rules.
velora::Config Registered() {
  velora::Config c = velora::DefaultConfig();
  c.ServerHost = "vpn.example.test";
  c.DeviceID = "0123456789abcdef0123456789abcdef";
  c.AccountID = "acct-7";
  c.Username = "device_0123456789abcdef0123456789abcdef";
  c.Password = "secret";
  c.VerifyCert = true;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const velora::Config config = Registered();
  // Built once and shared by all runs; it is the single route that an acknowledgement is checked
  // against.
  static const std::vector<velora::gatewayRouteReportView> submitted = [] {
    velora::gatewayRouteReportView v;
    v.id = "0123456789abcdef0123456789abcdef";
    v.cidr = "192.168.1.0/24";
    v.interface_name = "eth1";
    v.mode = "nat";
    v.revision = 1;
    return std::vector<velora::gatewayRouteReportView>{v};
  }();
  // The explicit size keeps zero bytes inside the input, and the view copies nothing.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)velora::decodeGatewayReport(bytes, config, "", "");
  (void)velora::decodeGatewayReport(bytes, config, "192.168.1.0/24", "eth1");
  (void)velora::checkGatewayHeartbeatAck(bytes, 1, submitted, config);
  return 0;
}
