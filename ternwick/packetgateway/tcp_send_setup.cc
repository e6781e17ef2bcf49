// The send profile of a new TCP flow: chosen (and its extra bytes reserved) at admission,
// applied to the stack endpoint once it exists.
#include "ternwick/packetgateway/socket_gateway.h"
#include "ternwick/packetgateway/tcp_send_profile.h"

namespace velora::packetgateway {

void socketGateway::selectTCPProfileLocked(tcpFlow& flow) {
  const tcpSendProfileSizes sizes = sendProfileSizes(config_.TCPSendProfile);
  flow.sendProfile = config_.TCPSendProfile;
  flow.sendBytes = sizes.target;
  flow.receiveBytes = kDefaultTCPBuffer;
  flow.autoSend = sizes.automatic;
  if (sizes.extra == 0) return;
  bool reserved = false, headroomOnly = false;
  if (flow.sendProfile == 4) {
    // The largest profile keeps room for the base reservations of a few more flows, so
    // that the first flows cannot take the whole session from the next ones.
    int64_t live = 1;
    for (const auto& [id, other] : tcps_) live += !other->retired && other->reserved >= kTCPBase;
    const int64_t headroom = std::max<int64_t>(std::min<int64_t>(config_.Limits.TCPFlows, 8) - live, 0) * kTCPBase;
    std::tie(reserved, headroomOnly) = config_.Budget->reserveWithHeadroom(sizes.extra, headroom);
  } else {
    reserved = config_.Budget->Reserve(sizes.extra);
  }
  if (reserved) {
    flow.reserved += sizes.extra;
    return;
  }
  flow.sendBytes = kDefaultTCPBuffer;
  flow.autoSend = false;
  flow.sendFallback = true;
  counts_.profileFallback++;
  if (headroomOnly) counts_.headroomFallback++;
}

bool socketGateway::configureTCPEndpoint(const tcpFlow& flow, netstack::Endpoint& ep) {
  if (flow.sendProfile == 0) return true;
  const tcpSendProfileSizes sizes = sendProfileSizes(flow.sendProfile);
  if (flow.sendProfile > 4 || flow.sendBytes < kDefaultTCPBuffer || flow.sendBytes > sizes.stackMax) return false;
  if (!flow.autoSend || flow.sendFallback) {
    if (ep.SetSendBufferSize(flow.sendBytes)) return false;
    return ep.SendBufferSize() == flow.sendBytes;
  }
  const int64_t current = ep.SendBufferSize();
  return current >= 4096 && current <= sizes.stackMax;
}

}  // namespace velora::packetgateway
