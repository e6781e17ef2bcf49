// The send profile of a new TCP flow: chosen (and its extra bytes reserved) at admission,
// applied to the stack endpoint once it exists, with the window allocator's start sizes.
#include "ternwick/packetgateway/socket_gateway.h"
#include "ternwick/packetgateway/tcp_send_profile.h"

namespace velora::packetgateway {

void socketGateway::selectTCPProfileLocked(tcpFlow& flow) {
  if (windows_) {
    // Tuned flows start at the stack's defaults and grow with the window allocator.
    flow.sendBytes = flow.receiveBytes = kDefaultTCPBuffer;
    flow.windowOrdinal = ++windows_->ordinal;
    return;
  }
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

bool socketGateway::configureTCPEndpoint(const tcpFlow& flow, netstack::Endpoint& ep,
                                         std::chrono::nanoseconds& initialRTT, int64_t& receiveBytes) {
  if (!configureTCPSend(flow, ep)) return false;
  receiveBytes = flow.receiveBytes;
  if (!windows_) return true;
  if (ep.SetSendBufferSize(flow.sendBytes) || ep.SetReceiveBufferSize(flow.receiveBytes)) return false;
  if (ep.SendBufferSize() != flow.sendBytes) return false;
  // A client without window scaling limits the receive buffer to 65,535 bytes: the flow
  // runs with what the endpoint holds rather than being reset.
  receiveBytes = ep.ReceiveBufferSize();
  if (receiveBytes < 4096 || receiveBytes > flow.receiveBytes) return false;
  // A writer must wake as soon as the send buffer has room, or a buffer grown by the
  // tuner would only be filled after half of it drained.
  ep.SetSendBufferCreditWake(true);
  if (!ep.SnapshotSendQueue().SendCreditWakeEnabled) return false;
  initialRTT = ep.Info().rtt;
  return true;
}

bool socketGateway::configureTCPSend(const tcpFlow& flow, netstack::Endpoint& ep) {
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
