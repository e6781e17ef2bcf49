// Window credit: with the window allocator, the client never sees more receive window
// than half the flow's reserved receive buffer. Client SYNs are recorded before they
// enter the stack, the stack's SYN-ACK must answer exactly that SYN, and every later
// segment toward the client has its window field lowered to the flow's credit.
#include "ternwick/packetgateway/socket_gateway.h"
#include "ternwick/packetgateway/window_credit.h"

namespace velora::packetgateway {

namespace {

constexpr uint8_t kFlagSYN = 0x02, kFlagRST = 0x04, kFlagACK = 0x10;

uint32_t word32(Bytes b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The same bound as the slots reserved in newWindowAllocator; change both together. With
// PendingTCP 100 and TCPFlows 64 it is 64.
int64_t pendingSYNLimit(const Limits& l) { return std::min(l.PendingTCP + 8, l.TCPFlows); }

}  // namespace

// False means that the SYN must not enter the stack. Everything else passes: other protocols,
// short segments, segments that are not an opening SYN, and all traffic when there is no
// allocator.
bool socketGateway::recordWindowSYN(const FlowID& id, const parsedPacket& p) {
  if (!windows_ || p.protocol != 6 || p.payload.size() < 20) return true;
  if ((p.payload[13] & (kFlagSYN | kFlagACK)) != kFlagSYN) return true;
  // Only a SYN reads the clock: not every packet of a bulk flow.
  const TimePoint now = std::chrono::steady_clock::now();
  const uint32_t sequence = word32(p.payload, 4);
  std::lock_guard lock(mu_);
  if (tcps_.count(id)) return true;  // a retransmission, or a reuse of a TIME-WAIT tuple
  // Done before the lookup, so a lapsed entry neither blocks a new SYN on its tuple nor takes up
  // room under the limit.
  std::erase_if(pendingWindowSYNs_, [now](const auto& e) { return e.second.expires <= now; });
  auto it = pendingWindowSYNs_.find(id);
  if (it != pendingWindowSYNs_.end()) {
    // The same sequence is a retransmission and keeps the first expiry. A different one is refused
    // until the entry is taken or expires, as the SYN-ACK can be checked against one SYN only.
    if (it->second.sequence == sequence) return true;
    windows_->stats.PendingSYNDrops++;
    return false;
  }
  if (int64_t(pendingWindowSYNs_.size()) >= pendingSYNLimit(config_.Limits)) {
    windows_->stats.PendingSYNDrops++;
    return false;
  }
  pendingWindowSYNs_[id] = windowSYN{sequence, now + std::chrono::nanoseconds(config_.Limits.DialTimeout)};
  return true;
}

// The caller holds mu_. A SYN that reuses a tuple takes precedence over a recorded one, but the
// record is erased in either case, so it cannot serve a later flow.
bool socketGateway::takeWindowSYNLocked(tcpFlow& flow, std::optional<uint32_t> reusedSYN, TimePoint now) {
  auto it = pendingWindowSYNs_.find(flow.id);
  std::optional<uint32_t> sequence = reusedSYN;
  if (it != pendingWindowSYNs_.end()) {
    if (!sequence && now < it->second.expires) sequence = it->second.sequence;
    pendingWindowSYNs_.erase(it);
  }
  if (!sequence) {
    windows_->stats.AdvertisementUnknownDrops++;
    return false;
  }
  flow.windowPeerSYN = *sequence;
  flow.windowPeerSYNKnown = true;
  return true;
}

bool socketGateway::guardTCPAdvertisement(const FlowID& id, std::span<uint8_t> packet, const parsedPacket& p) {
  if (!windows_ || p.protocol != 6) return true;
  const Bytes t = p.payload;
  const size_t dataOffset = t.size() >= 20 ? size_t(t[12] >> 4) * 4 : 0;
  // These packets go toward the client, so the source is the flow's target and the destination
  // port is the client's. The checksum must hold beforehand, since the window field is about to be
  // rewritten.
  const bool valid = t.size() >= 20 && !p.isFragment() && dataOffset >= 20 && dataOffset <= t.size() &&
                     FlowID{6, uint16_t(t[2] << 8 | t[3]), Target{p.src, uint16_t(t[0] << 8 | t[1])}} == id &&
                     transportChecksum(p) == 0;
  std::lock_guard lock(mu_);
  if (!valid) {
    windows_->stats.AdvertisementInvalidDrops++;
    return false;
  }
  const uint8_t flags = t[13];
  // Handled before the flow lookup, so that a reset still reaches the client when its flow is gone
  // or failed.
  if (flags & kFlagRST) {
    clampAdvertisementLocked(0, packet, p);
    return true;
  }
  auto it = tcps_.find(id);
  if (it == tcps_.end() || it->second->reserved == 0 || closing_ || ctx_->Done() || it->second->windowFailed) {
    windows_->stats.AdvertisementUnknownDrops++;
    return false;
  }
  tcpFlow& f = *it->second;
  if (flags & kFlagSYN) {
    if (!(flags & kFlagACK)) return true;
    const std::optional<uint8_t> scale = windowScaleOption(t);
    const windowAdvertisement seen{true, scale.value_or(0), uint16_t(t[14] << 8 | t[15]), word32(t, 4),
                                   word32(t, 8)};
    const windowAdvertisement& known = f.advertisement;
    const bool retransmitted = known.known && known.scale == seen.scale && known.initial == seen.initial &&
                               known.sequence == seen.sequence && known.acknowledgment == seen.acknowledgment;
    // The acknowledgment must be one past the client's SYN. A first SYN-ACK counts only while the
    // flow is being created; after that just an exact repeat passes, so the scale used for later
    // credit cannot change. A missing scale option is refused, as is a shift above 14, TCP's
    // maximum.
    if (scale && *scale <= 14 && f.windowPeerSYNKnown && seen.acknowledgment == f.windowPeerSYN + 1 &&
        ((!known.known && f.creating) || retransmitted)) {
      f.advertisement = seen;
      return true;
    }
    windows_->stats.AdvertisementHandshakeDrops++;
    return false;
  }
  if (!(flags & kFlagACK)) return true;
  // Without an accepted SYN-ACK the scale is unknown, and the window field could not be worked out
  // from bytes.
  if (!f.advertisement.known || f.receiveBytes < 4096) {
    windows_->stats.AdvertisementUnknownDrops++;
    return false;
  }
  // A flow still being created, or without an endpoint, is marked as such for the credit.
  const uint16_t window = creditWindow(f.receiveBytes, f.advertisement.scale, f.advertisement.initial,
                                       f.creating || !f.ep, f.retired);
  clampAdvertisementLocked(window, packet, p);
  return true;
}

void socketGateway::clampAdvertisementLocked(uint16_t window, std::span<uint8_t> packet, const parsedPacket& p) {
  if (clampAdvertisement(packet, p, window)) windows_->stats.AdvertisementClamps++;
}

}  // namespace velora::packetgateway
