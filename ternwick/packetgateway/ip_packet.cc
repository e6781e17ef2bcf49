/*
 * Turns raw IP bytes into a parsedPacket whose raw, header and payload are slices of the input.
 * parseIP picks the version by the first nibble; parseIPv6 walks extension headers, checking their
 * options, until it reaches a fragment header or another protocol. Transport checksums are not
 * checked while parsing; callers run transportChecksum on the result.
 */
#include "ternwick/packetgateway/ip_packet.h"

#include "internal/runtime/big_endian.h"
#include "ternwick/netstack/checksum.h"
#include "ternwick/packetgateway/errors.h"

namespace velora::packetgateway {
namespace {

constexpr uint8_t kHopByHop = 0, kDestOptions = 60, kFragment = 44;

// Walks the options of a hop-by-hop or destination-options header.
bool ValidOptions(Bytes opts) {
  size_t i = 0;
  while (i < opts.size()) {
    uint8_t type = opts[i];
    if (type == 0) {  // Pad1
      ++i;
      continue;
    }
    // Both the type and length bytes must be present before the length is read.
    if (i + 2 > opts.size()) return false;
    size_t len = opts[i + 1];
    if (i + 2 + len > opts.size()) return false;
    if (type > 63) return false;  // both top bits must be zero: unknown options are refused
    i += 2 + len;
  }
  return true;
}

}  // namespace

Result<parsedPacket> parseIP(Bytes packet) {
  // Everything else, including empty input, goes to parseIPv4, which rejects what it cannot read.
  if (!packet.empty() && (packet[0] >> 4) == 6) return parseIPv6(packet, false);
  return parseIPv4(packet);
}

Result<parsedPacket> parseIPv4(Bytes b) {
  if (b.size() < 20 || b.size() > 65535) return kErrPacketRejected;
  if ((b[0] >> 4) != 4) return kErrPacketRejected;
  size_t ihl = size_t(b[0] & 0x0f) * 4;
  if (ihl < 20 || ihl > b.size()) return kErrPacketRejected;
  // Trailing or missing bytes are refused, so payload is exactly what the header declares.
  if (ReadBE16(&b[2]) != b.size()) return kErrPacketRejected;
  if (netstack::ChecksumFinish(netstack::ChecksumAdd(0, b.first(ihl))) != 0) return kErrPacketRejected;
  uint16_t flags = ReadBE16(&b[6]);
  bool reserved = flags & 0x8000, df = flags & 0x4000, mf = flags & 0x2000;
  int offset = (flags & 0x1fff) * 8;
  size_t data = b.size() - ihl;
  if (reserved) return kErrPacketRejected;
  if (df && (mf || offset != 0)) return kErrPacketRejected;
  // Offsets count 8-byte units, so only the last fragment may have another length.
  if (mf && (data == 0 || data % 8 != 0)) return kErrPacketRejected;
  // 65515 is 65535 minus a 20-byte header, the largest payload a reassembled packet can hold.
  if (data + size_t(offset) > 65515) return kErrPacketRejected;
  parsedPacket p;
  p.raw = b;
  p.header = b.first(ihl);
  p.payload = b.subspan(ihl);
  p.src = Address::V4(b.subspan(12, 4));
  p.dst = Address::V4(b.subspan(16, 4));
  p.protocol = b[9];
  p.id = ReadBE16(&b[4]);
  p.flags = flags;
  p.offset = offset;
  p.more = mf;
  return p;
}

Result<parsedPacket> parseIPv6(Bytes b, bool relaxed) {
  if (b.size() < 40 || (b[0] >> 4) != 6) return kErrPacketRejected;
  size_t declared = size_t(ReadBE16(&b[4])) + 40;
  // A quoted packet may be truncated, so relaxed mode lets the header declare more than is
  // present, but never less.
  if (relaxed ? declared < b.size() : declared != b.size()) return kErrPacketRejected;
  parsedPacket p;
  p.raw = b;
  p.src = Address::V6(b.subspan(8, 16));
  p.dst = Address::V6(b.subspan(24, 16));
  size_t pos = 40;
  // Index of the byte naming the next header: 6 in the fixed header, then the first byte of each
  // extension.
  size_t next_at = 6;
  for (;;) {
    uint8_t proto = b[next_at];
    if (proto == kFragment) {
      if (b.size() < pos + 8) return kErrPacketRejected;
      p.header = b.first(pos);
      p.protocol = b[pos];
      uint16_t word = ReadBE16(&b[pos + 2]);
      p.fragmentID = ReadBE32(&b[pos + 4]);
      p.more = word & 1;
      // The offset sits above three low bits, so masking already gives bytes: word 0x0009 means
      // offset 8 with more to follow.
      p.offset = word & 0xfff8;
      p.fragmentHeader = true;
      p.nextHeaderAt = static_cast<int>(next_at);
      p.payload = b.subspan(pos + 8);
      // With no earlier extensions, 48 covers the fixed and fragment headers, so offset plus
      // payload stays within 65535.
      if (b.size() + size_t(p.offset) > 65535 + 48) return kErrPacketRejected;
      if (!relaxed && p.more && (p.payload.empty() || p.payload.size() % 8 != 0)) {
        return kErrPacketRejected;
      }
      return p;
    }
    if (proto != kHopByHop && proto != kDestOptions) {
      p.protocol = proto;
      p.header = b.first(pos);
      p.payload = b.subspan(pos);
      return p;
    }
    // Hop-by-hop options are accepted only directly after the fixed header.
    if (proto == kHopByHop && pos != 40) return kErrPacketRejected;
    if (pos + 2 > b.size()) return kErrPacketRejected;
    // The length byte leaves out the first 8 bytes: 0 means 8, 1 means 16. So pos always advances
    // and the loop ends.
    size_t len = (size_t(b[pos + 1]) + 1) * 8;
    if (pos + len > b.size()) return kErrPacketRejected;
    if (!ValidOptions(b.subspan(pos + 2, len - 2))) return kErrPacketRejected;
    next_at = pos;
    pos += len;
  }
}

// Gives 0 for a payload holding a correct checksum, or the value to store when that field is zero.
// The payload must be whole, since its size enters the pseudo-header.
uint16_t transportChecksum(const parsedPacket& p) {
  uint32_t s = netstack::PseudoHeaderSum(p.src, p.dst, p.protocol, static_cast<uint32_t>(p.payload.size()));
  return netstack::ChecksumFinish(netstack::ChecksumAdd(s, p.payload));
}

}  // namespace velora::packetgateway
