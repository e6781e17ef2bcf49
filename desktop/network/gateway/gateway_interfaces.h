// The machine's interfaces as a gateway start sees them, and the check that they fit
// the start request: the tunnel carries the negotiated addresses, the LAN
// interface is up and holds every published prefix, no local interface overlaps an
// allowed source, and every granted service is a distinct host on the LAN.
//
// The check is pure; the listing reads the system once per call
// (gateway_interfaces_linux.cc: getifaddrs; gateway_interfaces_win.cc: GetAdaptersAddresses).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/foundation/gateway_rules.h"
#include "internal/runtime/result.h"

namespace velora {

struct gatewayInterface {
  std::string name;
  uint32_t index = 0;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addresses;  // "address/bits"
};

Result<std::vector<gatewayInterface>> listGatewayInterfaces();
// The index of the interface named `name` in the current listing; 0 when there is none.
uint32_t gatewayInterfaceIndex(const std::string& name);

Error validateGatewayInterfaces(const std::vector<gatewayInterface>& interfaces, const gatewaySpec& spec);

// Not one of the machine's own addresses, inside the first LAN prefix that holds it,
// and neither that prefix's network address nor (IPv4) its broadcast address, except
// in /31, /32 and /128 prefixes.
bool gatewayServiceIsLANHost(const netaddr::IPAddr& address, const std::vector<netaddr::IPPrefix>& lan,
                             const std::vector<netaddr::IPAddr>& own);

// The privilege check and the interface check on the current interfaces.
Error inspectGatewayInterfaces(const gatewaySpec& spec);

}  // namespace velora
