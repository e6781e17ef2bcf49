// Hooks into the path-MTU fallback probes of the resource profiles and the detailed
// diagnostics: nothing is probed or sampled yet. (The fallback without a resource
// profile is tcp_pmtu_fallback.cc.)
#include "ternwick/packetgateway/socket_gateway.h"

namespace velora::packetgateway {

void socketGateway::planTCPPMTULocked(tcpFlow&, TimePoint) {}

void socketGateway::sampleEndpoints() {}

}  // namespace velora::packetgateway
