// Test helpers: raw IPv4/IPv6 packets with TCP, UDP, ICMPv6 and extension headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/netaddr/ip_address.h"

namespace velora::gatewaytest {

using Bytes = std::vector<uint8_t>;

// Writes the high byte first, as network headers need: 80 becomes 0x00 0x50. The buffer must
// already reach to at + 1.
inline void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

inline Bytes Tcp(uint16_t sport, uint16_t dport, uint8_t flags, uint32_t seq = 1, size_t payload = 0) {
  Bytes t(20 + payload, 0);
  Put16(t, 0, sport);
  Put16(t, 2, dport);
  t[4] = static_cast<uint8_t>(seq >> 24);
  t[5] = static_cast<uint8_t>(seq >> 16);
  t[6] = static_cast<uint8_t>(seq >> 8);
  t[7] = static_cast<uint8_t>(seq);
  // The upper four bits give the header length in 32-bit words: 5 words are the 20 bytes without
  // options. Checksum and window stay zero.
  t[12] = 5 << 4;
  t[13] = flags;
  return t;
}

inline Bytes Udp(uint16_t sport, uint16_t dport, size_t payload = 4) {
  Bytes t(8 + payload, 0);
  Put16(t, 0, sport);
  Put16(t, 2, dport);
  // The UDP length includes its own 8-byte header, so the default payload of 4 gives 12.
  Put16(t, 4, static_cast<uint16_t>(t.size()));
  return t;
}

inline Bytes V4(const std::string& src, const std::string& dst, uint8_t proto, const Bytes& transport,
                size_t options = 0, uint16_t fragment = 0) {
  // `options` must be a multiple of 4 and at most 40, since the length is stored as 32-bit words
  // in four bits: 4 option bytes give 24 / 4 = 6 and a first byte of 0x46.
  const size_t header = 20 + options;
  Bytes p(header + transport.size(), 0);
  p[0] = static_cast<uint8_t>(0x40 | (header / 4));
  Put16(p, 2, static_cast<uint16_t>(p.size()));
  // Flags and offset go in raw: 0x2000 sets "more fragments", and the low 13 bits count units of 8
  // bytes.
  Put16(p, 6, fragment);
  p[8] = 64;
  p[9] = proto;
  auto s = netaddr::ParseIPAddr(src);
  auto d = netaddr::ParseIPAddr(dst);
  std::copy_n(s->bytes.begin(), 4, p.begin() + 12);
  std::copy_n(d->bytes.begin(), 4, p.begin() + 16);
  std::copy(transport.begin(), transport.end(), p.begin() + header);
  return p;
}

// `chain` is the bytes behind the fixed header (extension headers and upper layer).
inline Bytes V6(const std::string& src, const std::string& dst, uint8_t next, const Bytes& chain) {
  Bytes p(40 + chain.size(), 0);
  p[0] = 0x60;
  // Unlike the IPv4 total length, this leaves out the fixed 40-byte header.
  Put16(p, 4, static_cast<uint16_t>(chain.size()));
  p[6] = next;
  p[7] = 64;
  auto s = netaddr::ParseIPAddr(src);
  auto d = netaddr::ParseIPAddr(dst);
  std::copy(s->bytes.begin(), s->bytes.end(), p.begin() + 8);
  std::copy(d->bytes.begin(), d->bytes.end(), p.begin() + 24);
  std::copy(chain.begin(), chain.end(), p.begin() + 40);
  return p;
}

// An 8-byte options header (Hop-by-Hop or Destination Options) followed by `rest`.
inline Bytes OptionsHeader(uint8_t next, const Bytes& options6, const Bytes& rest) {
  // A length byte of 0 means 8 bytes in all. That leaves six for options: fewer are filled with
  // zeros, which read as one-byte padding, and more are cut off.
  Bytes h = {next, 0};
  h.insert(h.end(), options6.begin(), options6.end());
  h.resize(8, 0);
  h.insert(h.end(), rest.begin(), rest.end());
  return h;
}

inline Bytes FragmentHeader(uint8_t next, uint16_t offset_and_flags, const Bytes& rest) {
  // The offset sits in the upper 13 bits and "more fragments" in the lowest, so 0x0009 means byte
  // offset 8 with more to come. The identification is always 1.
  Bytes h = {next, 0, static_cast<uint8_t>(offset_and_flags >> 8), static_cast<uint8_t>(offset_and_flags), 0, 0, 0, 1};
  h.insert(h.end(), rest.begin(), rest.end());
  return h;
}

inline Bytes Icmp6(uint8_t type) { return Bytes{type, 0, 0, 0, 0, 0, 0, 0}; }

}  // namespace velora::gatewaytest
