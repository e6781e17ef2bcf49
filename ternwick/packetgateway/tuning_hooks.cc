// Hooks into the window allocator, window credit, feed pacer, path-MTU fallback probes
// and detailed diagnostics. New refuses every option that would turn them on, so in the
// profiles built so far each keeps the stack's defaults: every packet passes, nothing
// is tuned or sampled. (The fallback without a resource profile is tcp_pmtu_fallback.cc.)
#include "ternwick/packetgateway/socket_gateway.h"

namespace velora::packetgateway {

bool socketGateway::recordWindowSYN(const FlowID&, const parsedPacket&, TimePoint) { return true; }

bool socketGateway::guardTCPAdvertisement(const FlowID&, const parsedPacket&) { return true; }

void socketGateway::tuneWindows(TimePoint) {}

void socketGateway::closeWindows() {}

void socketGateway::planTCPPMTULocked(tcpFlow&, TimePoint) {}

void socketGateway::sampleEndpoints() {}

}  // namespace velora::packetgateway
