/*
 * Builds complete IP packets from a payload, cutting it up when it exceeds the MTU. Both builders
 * give every fragment but the last a multiple of 8 bytes, because offsets count 8-byte units, and
 * repeat one id across the train so the receiver can join it. IPv4 fragments carry their own
 * header checksum; the IPv6 path builds on ipv6Header and inserts a fragment header only when
 * needed.
 */
#include "ternwick/packetgateway/fragments.h"

#include <algorithm>
#include <cstring>

#include "ternwick/netstack/checksum.h"
#include "ternwick/packetgateway/errors.h"

namespace velora::packetgateway {

Result<std::vector<Packet>> ipv4Fragments(const Address& src, const Address& dst, uint8_t protocol,
                                          uint16_t id, uint32_t mtu, Bytes payload) {
  if (!src.is_v4() || !dst.is_v4() || payload.size() > 65515 || mtu < 576 || mtu > 4087) {
    return kErrPacketRejected;
  }
  // An MTU of 576 leaves 556 bytes, rounded down to 552.
  const size_t chunk = (size_t(mtu) - 20) / 8 * 8;
  std::vector<Packet> out;
  size_t off = 0;
  // Runs once even for an empty payload, which yields a single header-only packet.
  do {
    size_t n = std::min(chunk, payload.size() - off);
    bool last = off + n == payload.size();
    Packet pkt(20 + n);
    uint16_t total = uint16_t(20 + n);
    // 0x2000 is the more-fragments flag. With 3,000 bytes at MTU 1500 the words are 0x2000, 0x20B9
    // and 0x0172.
    uint16_t word = uint16_t(off / 8) | (last ? 0 : 0x2000);
    pkt[0] = 0x45;
    pkt[2] = uint8_t(total >> 8), pkt[3] = uint8_t(total);
    pkt[4] = uint8_t(id >> 8), pkt[5] = uint8_t(id);
    pkt[6] = uint8_t(word >> 8), pkt[7] = uint8_t(word);
    pkt[8] = 64;
    pkt[9] = protocol;
    std::memcpy(&pkt[12], src.bytes.data(), 4);
    std::memcpy(&pkt[16], dst.bytes.data(), 4);
    // Summed while the checksum bytes are still zero, as the header checksum requires.
    uint16_t sum = netstack::ChecksumFinish(netstack::ChecksumAdd(0, {pkt.data(), 20}));
    pkt[10] = uint8_t(sum >> 8), pkt[11] = uint8_t(sum);
    if (n) std::memcpy(&pkt[20], payload.data() + off, n);
    out.push_back(std::move(pkt));
    off += n;
  } while (off < payload.size());
  return out;
}

// Copies 16 bytes of each address without checking the family, so callers must pass IPv6.
Packet ipv6Header(const Address& src, const Address& dst, uint8_t next, uint16_t length) {
  Packet pkt(40 + size_t(length));
  pkt[0] = 0x60;
  pkt[4] = uint8_t(length >> 8), pkt[5] = uint8_t(length);
  pkt[6] = next;
  pkt[7] = 64;
  std::memcpy(&pkt[8], src.bytes.data(), 16);
  std::memcpy(&pkt[24], dst.bytes.data(), 16);
  return pkt;
}

Result<std::vector<Packet>> ipv6Datagram(const Address& src, const Address& dst, uint8_t next, uint32_t id,
                                         uint32_t mtu, Bytes payload) {
  constexpr uint32_t kMinFragmentingMTU = 40 + 8 + 8;  // headers and one 8-byte unit
  if (payload.size() > 65535) return kErrPacketRejected;
  std::vector<Packet> out;
  if (40 + payload.size() <= mtu) {
    Packet pkt = ipv6Header(src, dst, next, uint16_t(payload.size()));
    if (!payload.empty()) std::memcpy(&pkt[40], payload.data(), payload.size());
    out.push_back(std::move(pkt));
    return out;
  }
  // A smaller MTU would make chunk zero, and the loop would never advance, or wrap the
  // subtraction.
  if (mtu < kMinFragmentingMTU) return kErrPacketRejected;
  const size_t chunk = (size_t(mtu) - 48) / 8 * 8;
  for (size_t off = 0; off < payload.size(); off += chunk) {
    size_t n = std::min(chunk, payload.size() - off);
    bool last = off + n == payload.size();
    Packet pkt = ipv6Header(src, dst, 44, uint16_t(n + 8));
    // The offset is a multiple of 8, so its low three bits are free for the more-fragments flag:
    // 1232 becomes 0x04D1.
    uint16_t word = uint16_t(off) | (last ? 0 : 1);
    pkt[40] = next;
    pkt[42] = uint8_t(word >> 8), pkt[43] = uint8_t(word);
    pkt[44] = uint8_t(id >> 24), pkt[45] = uint8_t(id >> 16), pkt[46] = uint8_t(id >> 8), pkt[47] = uint8_t(id);
    std::memcpy(&pkt[48], payload.data() + off, n);
    out.push_back(std::move(pkt));
  }
  return out;
}

}  // namespace velora::packetgateway
