/*
 * Builds raw IPv4 and IPv6 packets byte by byte for tests. TCP, UDP and ICMP return a transport
 * message; IP then puts a header in front of it. The checksums of TCP, UDP and ICMPv6 stay zero
 * until IP fills them in, because they also cover the addresses, which only IP knows.
 */
#include "ternwick/packetgateway/packet_builder_test_util.h"

#include "ternwick/netstack/checksum.h"
#include "ternwick/packetgateway/ip_packet.h"

namespace velora::packetgateway::testing {
namespace {

void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

}  // namespace

Packet IP(const IPFields& f, std::vector<uint8_t> t, bool keepChecksum) {
  Packet out;
  // Where the checksum sits in the transport header. Zero means there is none to fill in: ICMPv4,
  // protocol 1, keeps the sum that ICMP() made.
  size_t checksumAt = f.protocol == 6 ? 16 : f.protocol == 17 ? 6 : f.protocol == 58 ? 2 : 0;
  if (!keepChecksum && checksumAt && t.size() >= checksumAt + 2) {
    t[checksumAt] = t[checksumAt + 1] = 0;
    parsedPacket pseudo;
    pseudo.src = f.src;
    pseudo.dst = f.dst;
    pseudo.protocol = f.protocol;
    pseudo.payload = t;
    uint16_t sum = transportChecksum(pseudo);
    // A UDP checksum of zero means that none was computed, so a computed zero goes out as 0xFFFF.
    if (f.protocol == 17 && sum == 0) sum = 0xFFFF;
    put16(&t[checksumAt], sum);
  }
  if (f.src.is_v4()) {
    size_t ihl = 20 + f.options.size();
    out.assign(ihl, 0);
    // The low half counts 32-bit words: 4 bytes of options make ihl 24 and this byte 0x46.
    out[0] = uint8_t(0x40 | ihl / 4);
    put16(&out[2], uint32_t(ihl + t.size()));
    put16(&out[4], 0x1234);
    if (f.df) out[6] = 0x40;
    out[8] = f.ttl;
    out[9] = f.protocol;
    std::copy_n(f.src.bytes.data(), 4, &out[12]);
    std::copy_n(f.dst.bytes.data(), 4, &out[16]);
    std::copy(f.options.begin(), f.options.end(), out.begin() + 20);
    // Summed last, over the finished header alone, while its checksum field is still zero.
    put16(&out[10], netstack::ChecksumFinish(netstack::ChecksumAdd(0, out)));
  } else {
    out.assign(40, 0);
    out[0] = 0x60;
    put16(&out[4], uint32_t(t.size()));
    out[6] = f.protocol;
    out[7] = f.ttl;
    std::copy_n(f.src.bytes.data(), 16, &out[8]);
    std::copy_n(f.dst.bytes.data(), 16, &out[24]);
  }
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

std::vector<uint8_t> TCP(uint16_t src, uint16_t dst, uint8_t flags, uint32_t seq, uint32_t ack, size_t payload) {
  std::vector<uint8_t> t(20 + payload, 0xAB);
  put16(&t[0], src);
  put16(&t[2], dst);
  put32(&t[4], seq);
  put32(&t[8], ack);
  t[12] = 5 << 4;
  t[13] = flags;
  put16(&t[14], 65535);
  put16(&t[16], 0);
  put16(&t[18], 0);
  return t;
}

std::vector<uint8_t> UDP(uint16_t src, uint16_t dst, size_t payload) {
  std::vector<uint8_t> t(8 + payload, 0xCD);
  put16(&t[0], src);
  put16(&t[2], dst);
  put16(&t[4], uint32_t(8 + payload));
  put16(&t[6], 0);
  return t;
}

std::vector<uint8_t> ICMP(uint8_t type, uint8_t code, uint32_t rest, const std::vector<uint8_t>& body, bool v6) {
  std::vector<uint8_t> m(8 + body.size(), 0);
  std::copy(body.begin(), body.end(), m.begin() + 8);
  m[0] = type;
  m[1] = code;
  put32(&m[4], rest);
  if (!v6) put16(&m[2], netstack::ChecksumFinish(netstack::ChecksumAdd(0, m)));
  return m;
}

}  // namespace velora::packetgateway::testing
