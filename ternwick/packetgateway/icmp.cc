// ICMP both ways: errors to the client (rate-limited) and errors from the client about
// packets the gateway sent it.
#include "ternwick/packetgateway/icmp.h"

#include "internal/runtime/big_endian.h"
#include "ternwick/netstack/checksum.h"
#include "ternwick/packetgateway/errors.h"
#include "ternwick/packetgateway/fragments.h"
#include "ternwick/packetgateway/socket_gateway.h"

namespace velora::packetgateway {
namespace {

// Smallest path MTUs accepted per IP version. An IPv4 report below 576 ends the flow, while IPv6
// values are raised to 1280 before use.
constexpr uint32_t kMinMTU4 = 576, kMinMTU6 = 1280;
// Must stay in descending order: handleICMP takes the first entry below the quoted length, which
// is then the largest one that fits.
constexpr uint32_t kPlateaus[] = {4087, 2002, 1492, 1006, 576};

// Yields 0 over data that already contains its correct checksum, so the same call both fills and
// verifies.
uint16_t internetChecksum(Bytes b) { return netstack::ChecksumFinish(netstack::ChecksumAdd(0, b)); }

}  // namespace

// Length checks come before the reads they guard. An IPv4 quote may be cut short, so its total
// length only has to cover the header plus 8 bytes, not match q. Later fragments are refused
// because they carry no ports.
Result<parsedPacket> quotedPacket(Bytes q) {
  if (!q.empty() && q[0] >> 4 == 6) {
    Result<parsedPacket> p = parseIPv6(q, true);
    if (!p.ok() || p->offset != 0 || p->payload.size() < 8) return kErrPacketRejected;
    return p;
  }
  if (q.size() < 28 || q[0] >> 4 != 4) return kErrPacketRejected;
  size_t ihl = size_t(q[0] & 0x0F) * 4;
  if (ihl < 20 || q.size() < ihl + 8 || ReadBE16(&q[2]) < ihl + 8) return kErrPacketRejected;
  if (internetChecksum(q.first(ihl)) != 0 || (ReadBE16(&q[6]) & 0x1FFF) != 0) return kErrPacketRejected;
  parsedPacket p;
  p.raw = q;
  p.header = q.first(ihl);
  p.payload = q.subspan(ihl);
  p.src = Address::V4(q.subspan(12, 4));
  p.dst = Address::V4(q.subspan(16, 4));
  p.id = ReadBE16(&q[4]);
  p.flags = ReadBE16(&q[6]);
  p.protocol = q[9];
  return p;
}

void socketGateway::sendICMP(uint8_t type, uint8_t code, uint32_t mtu, const parsedPacket& p) {
  // Errors are not answered with errors, and a later fragment has no transport header to quote.
  if (p.protocol == 1 || p.protocol == 58 || p.offset != 0) return;
  {
    std::lock_guard lock(mu_);
    // Works on a copy, so the limiter sees 8 per second with a burst of 16 while the configured
    // flow limits stay unchanged.
    packetgateway::Limits icmp = config_.Limits;
    icmp.NewFlowsPerSecond = 8;
    icmp.NewFlowBurst = 16;
    if (!icmpRate_.allow(std::chrono::steady_clock::now(), icmp)) return;
  }
  std::vector<uint8_t> packet;
  uint8_t flowProtocol = 1;
  if (p.src.is_v4()) {
    // IP header plus 8 bytes is enough for the ports: a 20-byte header gives a 28-byte quote and a
    // 36-byte message.
    size_t quote = std::min(p.raw.size(), p.header.size() + 8);
    std::vector<uint8_t> msg(8 + quote, 0);
    msg[0] = type;
    msg[1] = code;
    msg[6] = uint8_t(mtu >> 8);
    msg[7] = uint8_t(mtu);
    std::copy_n(p.raw.begin(), quote, msg.begin() + 8);
    // Summed while bytes 2 and 3 are still zero; they are filled in afterwards.
    uint16_t sum = internetChecksum(msg);
    msg[2] = uint8_t(sum >> 8);
    msg[3] = uint8_t(sum);
    Result<std::vector<Packet>> built =
        ipv4Fragments(config_.GatewayIP, config_.ClientIP, 1, uint16_t(nextID()), config_.MTU, msg);
    if (!built.ok() || built->size() != 1) return;
    packet = std::move(built->front());
  } else {
    if (!config_.GatewayIPv6) return;
    flowProtocol = 58;
    // 1240 plus the 40-byte IPv6 header keeps the whole error within 1280 bytes.
    size_t length = std::min<size_t>(p.raw.size() + 8, 1240);
    packet = ipv6Header(*config_.GatewayIPv6, p.src, 58, uint16_t(length));
    uint8_t* m = packet.data() + 40;
    // Callers pass IPv4 type numbers: 11 becomes ICMPv6 type 3, and any other becomes type 2 with
    // an MTU of at least 1280.
    if (type == 11) {
      m[0] = 3;
    } else {
      m[0] = 2;
      uint32_t v = std::max<uint32_t>(mtu, kMinMTU6);
      m[4] = uint8_t(v >> 24);
      m[5] = uint8_t(v >> 16);
      m[6] = uint8_t(v >> 8);
      m[7] = uint8_t(v);
    }
    std::copy_n(p.raw.begin(), length - 8, m + 8);
    // Parsed back only to get the addresses and payload that the pseudo-header checksum needs.
    Result<parsedPacket> parsed = parseIPv6(packet, false);
    if (!parsed.ok()) return;
    uint16_t sum = transportChecksum(*parsed);
    m[2] = uint8_t(sum >> 8);
    m[3] = uint8_t(sum);
  }
  std::vector<std::vector<uint8_t>> packets;
  packets.push_back(std::move(packet));
  if (publish(OutputBatch{FlowID{flowProtocol, 0, Target{}}, std::move(packets), false})) counts_.icmpSent++;
}

// Validates the message, rebuilds the flow key from the quoted packet, then requires proof that
// the gateway recently sent that packet before touching the flow. Size reports lower the flow's
// MTU; other errors end it. Types not handled here return success without effect.
Error socketGateway::handleICMP(const parsedPacket& p) {
  const bool v6 = p.src.is_v6();
  Bytes m = p.payload;
  bool checksumOK = m.size() >= 8 && (v6 ? transportChecksum(p) == 0 : internetChecksum(m) == 0);
  if (!checksumOK) {
    counts_.icmpRejected++;
    return kErrPacketRejected;
  }
  const uint8_t type = m[0], code = m[1];
  bool pmtu = false;
  uint32_t mtu = 0;
  if (!v6) {
    if (type == 3) {
      if (code > 15) return kErrPacketRejected;
      pmtu = code == 4;
      mtu = ReadBE16(&m[6]);
    } else if (type == 11) {
      if (code > 1) return kErrPacketRejected;
    } else {
      return Error();
    }
  } else {
    if (type == 2) {
      if (code != 0) return kErrPacketRejected;
      pmtu = true;
      mtu = std::max(ReadBE32(&m[4]), kMinMTU6);
    } else if (type == 3) {
      if (code > 1) return kErrPacketRejected;
    } else if (type != 1) {
      return Error();
    }
  }
  Result<parsedPacket> quoted = quotedPacket(m.subspan(8));
  const Address& client = v6 ? *config_.ClientIPv6 : config_.ClientIP;
  // The quote must be a packet sent to the client from the very address this error is now
  // addressed to.
  if (!quoted.ok() || !(quoted->dst == client) || !(quoted->src == p.dst) ||
      (quoted->protocol != 6 && quoted->protocol != 17) || quoted->payload.size() < 4) {
    counts_.icmpRejected++;
    return kErrPacketRejected;
  }
  const parsedPacket& q = *quoted;
  // The quote travelled towards the client, so its destination port is the client's and its source
  // is the remote target.
  FlowID id{q.protocol, ReadBE16(&q.payload[2]), Target{q.src, ReadBE16(&q.payload[0])}};
  // A router that gave no MTU gets an estimate: a quoted length of 1500 yields 1492. At 576 or
  // less nothing fits, mtu stays 0 and counts as too small.
  if (!v6 && pmtu && mtu == 0) {
    uint16_t total = ReadBE16(&q.raw[2]);
    for (uint32_t plateau : kPlateaus) {
      if (plateau < total) {
        mtu = plateau;
        break;
      }
    }
  }
  const bool tooSmall = mtu < (v6 ? kMinMTU6 : kMinMTU4);
  const auto now = std::chrono::steady_clock::now();
  bool matched = false;
  // Filled under the lock and used after it; the shared pointers keep the endpoint alive in
  // between.
  std::shared_ptr<netstack::Endpoint> toAbort, toShrink;
  Ctx toCancel;  // cancelled after unlocking: the flow's cancel callbacks take mu_
  std::unique_lock lock(mu_);
  if (q.protocol == 17) {
    auto it = udps_.find(id);
    if (it != udps_.end() && q.payload.size() >= 8 &&
        sameUDPQuote(*it->second, v6 ? q.fragmentID : q.id, q.payload.first(8), now)) {
      matched = true;
      udpFlow& f = *it->second;
      if (!pmtu || tooSmall) {
        toCancel = f.ctx;
      } else if (mtu < f.peerMTU) {
        f.peerMTU = mtu;
      }
    }
  } else if (q.payload.size() >= 8) {
    auto it = tcps_.find(id);
    if (it != tcps_.end() && it->second->ep && !it->second->retired) {
      tcpFlow& f = *it->second;
      uint32_t seq = ReadBE32(&q.payload[4]);
      for (const sentSequence& s : f.sent) {
        // A default time marks an unused slot.
        if (s.at == std::chrono::steady_clock::time_point{} || now - s.at >= kQuoteAge) continue;
        // Signed differences survive sequence wraparound, with last exclusive: first 0xFFFFFFF0,
        // last 0x10 and seq 4 give 20 and -12, a match.
        if (int32_t(seq - s.first) >= 0 && int32_t(seq - s.last) < 0) {
          matched = true;
          break;
        }
      }
      if (matched) {
        if (!pmtu || tooSmall) {
          toAbort = f.ep;
        } else if (mtu < f.peerMTU) {
          f.peerMTU = mtu;
          toShrink = f.ep;
        }
      }
    }
  }
  lock.unlock();
  // The endpoint gets the MTU computed here: the message's own field may be 0 (an old
  // router) or below the IPv6 minimum, and the stack would ignore it.
  if (toShrink) toShrink->OnPathMTU(mtu);
  if (toAbort) toAbort->Abort();
  if (toCancel) toCancel->Cancel();
  if (matched) return Error();
  counts_.icmpRejected++;
  return kErrPacketRejected;
}

}  // namespace velora::packetgateway
