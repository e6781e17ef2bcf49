// Hooks into the window allocator, window credit, feed pacer, path-MTU fallback and
// detailed diagnostics. New refuses every option that would turn them on, so in the
// profiles built so far each keeps the stack's defaults: every packet passes, nothing
// is tuned or sampled. The path-MTU fallback's immediate rule also belongs here and
// arrives with the profile work; until then it plans nothing and TCPPMTUFallbacks stays 0.
#include "ternwick/packetgateway/socket_gateway.h"

namespace velora::packetgateway {

bool socketGateway::recordWindowSYN(const FlowID&, const parsedPacket&, TimePoint) { return true; }

bool socketGateway::guardTCPAdvertisement(const FlowID&, const parsedPacket&) { return true; }

void socketGateway::tuneWindows(TimePoint) {}

void socketGateway::closeWindows() {}

void socketGateway::selectTCPProfileLocked(tcpFlow&) {}

void socketGateway::planTCPPMTULocked(tcpFlow&, TimePoint) {}

void socketGateway::sampleEndpoints() {}

}  // namespace velora::packetgateway
