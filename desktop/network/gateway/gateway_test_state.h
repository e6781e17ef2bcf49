// Test helper: a valid journal record for a Linux NAT gateway.
#pragma once

#include "desktop/network/gateway/gateway_journal.h"

namespace velora::gatewaytest {

// Callers vary only the two prefix lists; the defaults give one source and one published prefix,
// the smallest set that yields forwarding rules.
inline gatewayState LinuxState(std::vector<std::string> sources = {"10.8.0.0/24"},
                               std::vector<std::string> published = {"192.168.50.0/24"}) {
  gatewayState s;
  s.owner = "00ffff0123456789";
  s.spec.config.Enabled = true;
  s.spec.config.ID = "default";
  s.spec.config.Mode = "nat";
  s.spec.config.LANInterface = "eth1";
  s.spec.config.PublishedCIDRs = std::move(published);
  s.spec.config.AllowedSources = std::move(sources);
  // Runs after the config fields above are filled, so the record holds them in normalized form.
  s.spec.config = normalizedGatewayConfig(s.spec.config);
  s.spec.platform = "linux";
  s.spec.tun = "ppp0";
  s.spec.vpn_ip = "10.99.0.2";
  s.recorded_phase = "preparing";
  s.forwarding_before = "1";
  return s;
}

}  // namespace velora::gatewaytest
