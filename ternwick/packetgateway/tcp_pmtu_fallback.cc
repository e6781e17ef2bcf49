// Path-MTU fallback without a resource profile: a flow whose large segments toward the
// client go unacknowledged through two retransmission timeouts is assumed to sit behind
// a path that drops them silently, and drops to the floor MTU for good.
#include "ternwick/packetgateway/socket_gateway.h"

namespace velora::packetgateway {

std::optional<std::pair<std::shared_ptr<netstack::Endpoint>, uint32_t>> socketGateway::immediatePMTUFallbackLocked(
    tcpFlow& flow) {
  if (config_.ResourceProfile != 0 || !flow.ep || flow.retired || !flow.largeUnacked) return std::nullopt;
  const uint32_t floor = flow.id.target.addr.is_v4() ? 576 : 1280;
  if (floor >= flow.peerMTU || int32_t(flow.sentHigh - flow.acknowledged) <= 0) return std::nullopt;
  if (flow.ep->Stats().timeouts < flow.progressTimeouts + 2) return std::nullopt;
  flow.peerMTU = floor;
  counts_.pmtuFallback++;
  // The endpoint takes the path MTU at the IP layer: segments that fit the floor.
  return std::make_pair(flow.ep, floor);
}

}  // namespace velora::packetgateway
