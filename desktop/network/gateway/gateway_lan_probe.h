// The LAN probe of the gateway's health report: one TCP connection to a configured probe
// target from the gateway's own address on the LAN interface, 2 s at most, closed at
// once, through the socket layer of both platforms.
#pragma once

#include <string>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace velora {

Error probeGatewayLAN(const Ctx& ctx, const std::string& interface_name, const std::string& cidr,
                      const std::string& target);

}  // namespace velora
