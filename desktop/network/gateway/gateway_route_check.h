// The console's check of remote route targets before they are added: a real VPN
// interface that is up, canonical unicast targets, none overlapping a network of any
// other local interface (up or down), none containing an address of the VPN server.
//
// Pure over the given interface list and server addresses; any thread.
#pragma once

#include <string>
#include <vector>

#include "desktop/network/gateway/gateway_interfaces.h"

namespace velora {

Error validateRemoteGatewayRoutes(const std::vector<std::string>& targets, const std::string& tun,
                                  const std::vector<gatewayInterface>& interfaces,
                                  const std::vector<netaddr::IPAddr>& servers);

}  // namespace velora
