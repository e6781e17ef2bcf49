/*
 * Turns raw IP packets into TCP segments and back. Inbound, the view from ReadIP goes to
 * ParseSegment, which decodes the header and options; the payload spans of both results point into
 * the caller's packet, which must outlive them. Outbound, OptionsLength sizes the header before
 * BuildSegment fills it, so the two must agree on each option and its padding. Malformed headers
 * give nullopt, while a wrong checksum is only flagged and a broken option list is cut short.
 */
#include "ternwick/netstack/tcp_segment.h"

#include <cstring>

#include "internal/runtime/big_endian.h"
#include "ternwick/netstack/checksum.h"

namespace velora::netstack {
namespace {

constexpr uint8_t kIPv6HopByHop = 0, kIPv6Routing = 43, kIPv6DestOptions = 60;

// Keeps what was read before the list turned malformed. An option of known kind but unexpected
// length is skipped by its stated length, and a repeated option overwrites the earlier one.
void ParseOptions(ByteSpan o, TCPOptions& out) {
  size_t i = 0;
  while (i < o.size()) {
    uint8_t kind = o[i];
    if (kind == 0) break;
    // A NOP is a single byte without a length, so it must be handled before the length is read.
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= o.size()) break;
    size_t len = o[i + 1];
    // A length of 0 would leave `i` in place forever, and one past the end would read outside the
    // header.
    if (len < 2 || i + len > o.size()) break;
    const uint8_t* v = &o[i + 2];
    switch (kind) {
      case 2:
        if (len == 4) out.mss = ReadBE16(v);
        break;
      case 3:
        // 14 is the largest shift TCP allows; a larger one is used as 14 instead of being
        // rejected.
        if (len == 3) out.wscale = v[0] > 14 ? 14 : v[0];
        break;
      case 4:
        if (len == 2) out.sack_permitted = true;
        break;
      case 5:
        // Each block is two 32-bit edges: a length of 26 leaves 24 bytes, so 3 blocks.
        if ((len - 2) % 8 == 0) {
          out.num_sacks = 0;
          for (size_t j = 0; j + 8 <= len - 2 && out.num_sacks < 4; j += 8) {
            out.sacks[out.num_sacks++] = {ReadBE32(v + j), ReadBE32(v + j + 4)};
          }
        }
        break;
      case 8:
        if (len == 10) {
          out.has_ts = true;
          out.tsval = ReadBE32(v);
          out.tsecr = ReadBE32(v + 4);
        }
        break;
      default:
        break;
    }
    i += len;
  }
}

}  // namespace

// Strict mode wants the length field to equal the buffer size; relaxed mode takes the smaller of
// the two, so the payload never reaches past the bytes present.
std::optional<IPView> ReadIP(ByteSpan b, bool relaxed) {
  IPView v;
  if (b.empty()) return std::nullopt;
  if ((b[0] >> 4) == 4) {
    if (b.size() < 20) return std::nullopt;
    // The low nibble counts 32-bit words: 5 means 20 bytes, the minimum.
    size_t ihl = size_t(b[0] & 15) * 4;
    size_t total = ReadBE16(&b[2]);
    if (ihl < 20 || ihl > b.size()) return std::nullopt;
    if (relaxed) {
      total = std::min(total, b.size());
    } else if (total != b.size()) {
      return std::nullopt;
    }
    // In relaxed mode the length field may be smaller than the header, and `total - ihl` below
    // would wrap around.
    if (total < ihl) return std::nullopt;
    // The mask covers the more-fragments bit and the offset but not don't-fragment, so 0x4000
    // passes.
    if (!relaxed && (ReadBE16(&b[6]) & 0x3fff) != 0) return std::nullopt;  // fragments are reassembled before the stack
    v.src = Address::V4(b.subspan(12, 4));
    v.dst = Address::V4(b.subspan(16, 4));
    v.protocol = b[9];
    v.ttl = b[8];
    v.payload = b.subspan(ihl, total - ihl);
    return v;
  }
  if ((b[0] >> 4) == 6) {
    if (b.size() < 40) return std::nullopt;
    // The IPv6 length field leaves out the fixed 40-byte header.
    size_t total = size_t(ReadBE16(&b[4])) + 40;
    if (relaxed) {
      total = std::min(total, b.size());
    } else if (total != b.size()) {
      return std::nullopt;
    }
    v.src = Address::V6(b.subspan(8, 16));
    v.dst = Address::V6(b.subspan(24, 16));
    v.ttl = b[7];
    // Hop-by-hop, routing and destination options come before the transport header;
    // fragments are reassembled before the stack, so a fragment header ends the walk.
    uint8_t next = b[6];
    size_t at = 40;
    while (next == kIPv6HopByHop || next == kIPv6Routing || next == kIPv6DestOptions) {
      if (at + 8 > total) return std::nullopt;
      // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 2 means 24. The
      // check above makes sure that this byte is present.
      const size_t len = (size_t(b[at + 1]) + 1) * 8;
      if (at + len > total) return std::nullopt;
      next = b[at];
      at += len;
    }
    v.protocol = next;
    v.payload = b.subspan(at, total - at);
    return v;
  }
  return std::nullopt;
}

std::optional<Segment> ParseSegment(const IPView& ip, bool verified) {
  ByteSpan t = ip.payload;
  if (t.size() < 20) return std::nullopt;
  // The data offset is in 32-bit words too; 5 is the minimum and 15 gives 60 bytes.
  size_t off = size_t(t[12] >> 4) * 4;
  if (off < 20 || off > t.size()) return std::nullopt;
  Segment s;
  s.key.remote = ip.src;
  s.key.local = ip.dst;
  s.key.remote_port = ReadBE16(&t[0]);
  s.key.local_port = ReadBE16(&t[2]);
  s.seq = ReadBE32(&t[4]);
  s.ack = ReadBE32(&t[8]);
  // Keeps the six classic flags and drops ECE and CWR.
  s.flags = t[13] & 0x3f;
  s.window = ReadBE16(&t[14]);
  ParseOptions(t.subspan(20, off - 20), s.opts);
  s.payload = t.subspan(off);
  if (verified) {
    s.checksum_ok = true;
    return s;
  }
  uint32_t sum = PseudoHeaderSum(ip.src, ip.dst, kProtoTCP, uint32_t(t.size()));
  // The sum includes the checksum field itself, so an intact segment finishes at 0.
  s.checksum_ok = ChecksumFinish(ChecksumAdd(sum, t)) == 0;
  return s;
}

// A SYN with MSS, window scale, SACK-permitted and timestamps needs 4 + 4 + 12 = 20 bytes. A TCP
// header has room for 40: timestamps plus three SACK blocks (12 + 28) fill it, so callers must not
// combine timestamps with a fourth block.
size_t OptionsLength(const TCPOptions& o) {
  size_t n = 0;
  if (o.mss) n += 4;
  if (o.wscale >= 0) n += 4;  // NOP + 3
  if (o.has_ts) n += 12;       // NOP NOP + 10 (NOP NOP before SACK-permitted otherwise)
  if (o.sack_permitted && !o.has_ts) n += 4;
  if (o.num_sacks) n += 4 + 8 * size_t(o.num_sacks);  // NOP NOP + 2 + blocks
  return n;
}

Packet BuildSegment(const TupleKey& key, const OutSegment& s) {
  Packet pkt;
  BuildSegment(key, s, pkt);
  return pkt;
}

void BuildSegment(const TupleKey& key, const OutSegment& s, Packet& pkt, ByteSpan payload_tail) {
  const bool v4 = key.local.is_v4();
  const size_t ip_len = v4 ? 20 : 40;
  const size_t opt_len = OptionsLength(s.opts);
  const size_t head_len = ip_len + 20 + opt_len;
  const size_t tcp_len = 20 + opt_len + (s.payload.size() + payload_tail.size());
  // Only the headers are zeroed (fields left unwritten are zero); the payload is copied
  // straight in behind them, so each payload byte is written once.
  pkt.clear();
  // Reserving the full size first means that the resize and both inserts cause at most one
  // allocation.
  pkt.reserve(head_len + (s.payload.size() + payload_tail.size()));
  pkt.resize(head_len);
  pkt.insert(pkt.end(), s.payload.begin(), s.payload.end());
  pkt.insert(pkt.end(), payload_tail.begin(), payload_tail.end());
  // Taken only after the inserts, since a buffer that grows would leave the pointer dangling.
  uint8_t* ip = pkt.data();
  if (v4) {
    ip[0] = 0x45;
    WriteBE16(ip + 2, uint16_t(pkt.size()));
    WriteBE16(ip + 6, 0x4000);  // don't fragment: path-MTU discovery
    ip[8] = 64;
    ip[9] = kProtoTCP;
    std::memcpy(ip + 12, key.local.bytes.data(), 4);
    std::memcpy(ip + 16, key.remote.bytes.data(), 4);
    // Must follow the other IPv4 fields, while the checksum field is still zero.
    WriteBE16(ip + 10, ChecksumFinish(ChecksumAdd(0, {ip, 20})));
  } else {
    ip[0] = 0x60;
    WriteBE16(ip + 4, uint16_t(tcp_len));
    ip[6] = kProtoTCP;
    ip[7] = 64;
    std::memcpy(ip + 8, key.local.bytes.data(), 16);
    std::memcpy(ip + 24, key.remote.bytes.data(), 16);
  }
  uint8_t* t = ip + ip_len;
  WriteBE16(t, key.local_port);
  WriteBE16(t + 2, key.remote_port);
  WriteBE32(t + 4, s.seq);
  WriteBE32(t + 8, s.ack);
  // The header length in words goes in the high nibble: with 12 option bytes, 32 / 4 = 8 gives
  // 0x80.
  t[12] = uint8_t(((20 + opt_len) / 4) << 4);
  t[13] = s.flags;
  WriteBE16(t + 14, s.window);
  uint8_t* o = t + 20;
  const TCPOptions& op = s.opts;
  if (op.mss) {
    o[0] = 2, o[1] = 4;
    WriteBE16(o + 2, op.mss);
    o += 4;
  }
  if (op.sack_permitted && !op.has_ts) {
    o[0] = 1, o[1] = 1, o[2] = 4, o[3] = 2;
    o += 4;
  }
  if (op.has_ts) {
    // SACK-permitted takes the two padding bytes in front of the timestamps when set.
    if (op.sack_permitted) {
      o[0] = 4, o[1] = 2;
    } else {
      o[0] = 1, o[1] = 1;
    }
    o[2] = 8, o[3] = 10;
    WriteBE32(o + 4, op.tsval);
    WriteBE32(o + 8, op.tsecr);
    o += 12;
  }
  if (op.wscale >= 0) {
    o[0] = 1, o[1] = 3, o[2] = 3, o[3] = uint8_t(op.wscale);
    o += 4;
  }
  if (op.num_sacks) {
    // The length byte counts kind, length and blocks but not the two NOPs: 26 for three blocks.
    o[0] = 1, o[1] = 1, o[2] = 5, o[3] = uint8_t(2 + 8 * op.num_sacks);
    o += 4;
    for (int i = 0; i < op.num_sacks; ++i) {
      WriteBE32(o, op.sacks[size_t(i)].start);
      WriteBE32(o + 4, op.sacks[size_t(i)].end);
      o += 8;
    }
  }
  // Comes last because it covers the header, options and both payload parts, with its own field
  // still zero from the resize.
  uint32_t sum = PseudoHeaderSum(key.local, key.remote, kProtoTCP, uint32_t(tcp_len));
  WriteBE16(t + 16, ChecksumFinish(ChecksumAdd(sum, {t, tcp_len})));
}

}  // namespace velora::netstack
