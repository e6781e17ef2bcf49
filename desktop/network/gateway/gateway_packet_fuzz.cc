// Runs arbitrary bytes through every inbound and outbound check of the gateway as a
// tunnel packet: header checks of each mode and the service flow policy both ways.
#include <cstddef>
#include <cstdint>
#include <span>

#include "desktop/network/gateway/gateway_packet_checks.h"
#include "desktop/network/gateway/gateway_service_policy.h"

namespace {

velora::gatewayPacketScope ScopeFor(const char* mode) {
  velora::gatewaySpec spec;
  spec.config.Mode = mode;
  spec.config.AllowedSources = {"10.8.0.0/24", "fd10::/64"};
  spec.config.PublishedCIDRs = {"192.168.50.0/24", "fd00:50::/64"};
  spec.vpn_ip = "10.8.0.2";
  spec.vpn_ipv6 = "fd10::2";
  return velora::compileGatewayPacketScope(spec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const velora::gatewayPacketScope scopes[] = {ScopeFor("nat"), ScopeFor("routed"), ScopeFor("nat_services")};
  static auto policy = velora::gatewayServicePolicy::Create({{"192.168.50.10", "tcp", 80}, {"fd00:50::10", "udp", 53}},
                                                           [] { return std::chrono::steady_clock::time_point{}; })
                           .value();
  const std::span<const uint8_t> packet(data, size);
  for (const auto& scope : scopes) (void)velora::gatewayPacketAllowed(true, packet, scope);
  (void)velora::parseGatewayServicePacket(packet);
  if (size >= 40) (void)velora::gatewayIPv6TransportAllowed(packet, true);
  (void)policy->allowInbound(packet);
  (void)policy->allowReturn(packet);
  return 0;
}
