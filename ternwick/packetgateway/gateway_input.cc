// The input path: every client packet is checked, answered or relayed here.
#include "internal/runtime/big_endian.h"
#include "ternwick/packetgateway/errors.h"
#include "ternwick/packetgateway/socket_gateway.h"

namespace velora::packetgateway {
namespace {

// Only no-operation, end-of-list padding and Router Alert may appear.
bool acceptableIPv4Options(Bytes header) {
  // The options are whatever follows the fixed 20 bytes, so a plain header leaves nothing to check
  // and is accepted.
  Bytes opts = header.subspan(20);
  for (size_t i = 0; i < opts.size();) {
    uint8_t type = opts[i];
    if (type == 0) {
      // After end-of-list only zero padding may follow: 0,0,0,0 passes, while 0,1,0,0 is refused.
      for (size_t j = i + 1; j < opts.size(); ++j) {
        if (opts[j] != 0) return false;
      }
      return true;
    }
    if (type == 1) {
      ++i;
      continue;
    }
    // The length byte must exist before it is read, and the option must end inside the header. For
    // 148,4,0,0 the length is 4, which fits exactly, and the loop ends at i = 4.
    if (i + 1 >= opts.size()) return false;
    size_t len = opts[i + 1];
    if (len < 2 || i + len > opts.size()) return false;
    if (type != 148 || len != 4) return false;
    i += len;
  }
  return true;
}

// An IPv6 packet with its fragment header cut out.
std::vector<uint8_t> withoutFragmentHeader(const parsedPacket& p) {
  std::vector<uint8_t> out(p.header.begin(), p.header.end());
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  // The byte that announced the fragment header must now name what follows it, or the second parse
  // would look for the removed header. The length excludes the fixed 40 bytes: 40 of header plus
  // 24 of payload gives 24.
  out[size_t(p.nextHeaderAt)] = p.protocol;
  size_t length = out.size() - 40;
  out[4] = uint8_t(length >> 8);
  out[5] = uint8_t(length);
  return out;
}

}  // namespace

Error socketGateway::Inject(std::span<const uint8_t> packet) {
  if (ctx_->Done()) return kErrGatewayClosed;
  std::lock_guard in(ingress_);
  return injectLocked(packet);
}

Error socketGateway::InjectBatch(std::span<const std::span<const uint8_t>> packets, InjectTally* accepted) {
  if (ctx_->Done()) return kErrGatewayClosed;
  std::vector<netstack::Packet> batch;
  batch.reserve(packets.size());
  Error failed;
  {
    std::lock_guard in(ingress_);
    if (stackSpares_.size() < packets.size()) link_->TakeSpares(stackSpares_, packets.size() - stackSpares_.size());
    // While this is set, packets bound for the stack gather in the local batch. It must be cleared
    // before the lock is released, or a later Inject would use a dead vector.
    stackBatch_ = &batch;
    for (std::span<const uint8_t> packet : packets) {
      Error e = injectLocked(packet);
      if (!e && accepted) accepted->add(packet.size());
      // A rejected packet is skipped. Another error ends the loop, but packets gathered before it
      // are still delivered below.
      if (e && !e.Is(kErrPacketRejected)) {
        failed = e;
        break;
      }
    }
    stackBatch_ = nullptr;
  }
  // Outside ingress_: the stack may run the batch on this thread, and its round (new
  // connections, reader wake-ups) should not hold up Close. What the round sends toward
  // the client this thread publishes too, without waking the output thread.
  if (!batch.empty()) {
    link_->DeliverInbound(batch, false);
    drainOutput();
  }
  return failed;
}

Error socketGateway::injectLocked(std::span<const uint8_t> packet) {
  // Checked again because the gateway may close while the caller waits for ingress_ or between two
  // packets of a batch.
  if (ctx_->Done()) return kErrGatewayClosed;

  Result<parsedPacket> parsed = parseIP(packet);
  if (!parsed.ok()) {
    counts_.invalid++;
    return kErrPacketRejected;
  }
  parsedPacket p = *parsed;
  const bool v6 = p.src.is_v6();
  // Other protocols are ignored without an error or a count. A packet with a fragment header is
  // judged after rebuilding, and protocol 1 over IPv6 passes here so that it is counted as invalid
  // below.
  if (!(v6 && p.fragmentHeader)) {
    uint8_t proto = p.protocol;
    if (proto != 1 && proto != 6 && proto != 17 && !(v6 && proto == 58)) return Error();
  }
  const bool sourceOK = v6 ? config_.ClientIPv6 && p.src == *config_.ClientIPv6 : p.src == config_.ClientIP;
  if (!sourceOK || v4Mapped(p.src) || v4Mapped(p.dst)) {
    counts_.invalid++;
    return kErrPacketRejected;
  }
  if (!v6 && !acceptableIPv4Options(p.header)) {
    counts_.invalid++;
    return kErrPacketRejected;
  }
  if (v6 && p.protocol == 1) {
    counts_.invalid++;
    return kErrPacketRejected;
  }

  // Rebuilt or reassembled bytes live here while `p` refers to them.
  std::vector<uint8_t> rebuilt;
  bool reassembled = false;
  // A lone fragment is already whole, so it bypasses fragments_. It does not count as reassembled,
  // so the size limit below still applies.
  if (v6 && p.fragmentHeader && p.offset == 0 && !p.more) {
    rebuilt = withoutFragmentHeader(p);
    Result<parsedPacket> again = parseIP(rebuilt);
    if (!again.ok() || again->fragmentHeader) return kErrPacketRejected;
    p = *again;
  } else if (p.isFragment()) {
    Result<std::optional<std::vector<uint8_t>>> whole = fragments_.add(std::chrono::steady_clock::now(), p);
    if (!whole.ok()) return whole.error();
    // No value means that pieces are still missing; the fragment was accepted and there is nothing
    // to relay yet.
    if (!whole->has_value()) return Error();
    rebuilt = std::move(**whole);
    Result<parsedPacket> again = parseIP(rebuilt);
    if (!again.ok() || again->fragmentHeader) return kErrPacketRejected;
    p = *again;
    reassembled = true;
  }

  if ((p.protocol == 1 && !v6) || (p.protocol == 58 && v6)) return handleICMP(p);
  if (p.protocol != 6 && p.protocol != 17) return Error();

  Bytes t = p.payload;
  FlowID id;
  if (t.size() >= 4) id = FlowID{p.protocol, ReadBE16(&t[0]), Target{p.dst, ReadBE16(&t[2])}};
  bool ok = t.size() >= 4;
  if (ok && p.protocol == 6) {
    // The upper four bits of byte 12 count 32-bit words: 0x50 gives 5 * 4 = 20, the smallest valid
    // header.
    size_t offset = t.size() >= 20 ? size_t(t[12] >> 4) * 4 : 0;
    ok = id.ClientPort != 0 && t.size() >= 20 && offset >= 20 && offset <= t.size();
  }
  if (ok && p.protocol == 17) ok = t.size() >= 8 && ReadBE16(&t[4]) == t.size();
  if (!ok) {
    counts_.invalid++;
    return kErrPacketRejected;
  }
  const bool udp = p.protocol == 17;
  const uint16_t udpChecksum = udp ? ReadBE16(&t[6]) : 0;
  if (v6 && udp && udpChecksum == 0) return kErrPacketRejected;
  // Over IPv4 a zero UDP checksum means that the sender computed none, so only a nonzero one is
  // verified.
  if ((!udp || udpChecksum != 0) && transportChecksum(p) != 0) {
    counts_.invalid++;
    return kErrPacketRejected;
  }
  const std::string network = std::string(udp ? "udp" : "tcp") + (v6 ? "6" : "4");
  if (!config_.Policy->Allow(network, id.target)) {
    counts_.denied++;
    return Error();
  }
  const uint8_t ttl = v6 ? p.raw[7] : p.raw[8];
  if (ttl <= 1) {
    sendICMP(11, 0, 0, p);
    return Error();
  }
  // IPv6 routers never fragment, so an IPv6 packet counts as don't-fragment unless it was
  // reassembled here. With a TargetMTU of 1500, a 1501-byte packet is answered with the limit
  // instead of relayed.
  const bool dontFragment = v6 ? !reassembled : (p.flags & 0x4000) != 0;
  if (dontFragment && !reassembled && p.raw.size() > config_.TargetMTU) {
    sendICMP(3, 4, config_.TargetMTU, p);
    return Error();
  }
  if (udp) return inputUDP(id, p, reassembled);
  recordTCPAck(id, p);
  if (recordWindowSYN(id, p)) injectStack(p.raw);
  return Error();
}

}  // namespace velora::packetgateway
