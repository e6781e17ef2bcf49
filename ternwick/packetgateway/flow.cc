/*
 * Turns addresses and ports into the values that name and filter flows. Text becomes a Prefix
 * through Parse, and Contains then tests addresses against it bit by bit. The IPv4 number helpers
 * let the unicast rule compare whole ranges with shifts, and an IPv4-mapped IPv6 address is judged
 * by the IPv4 address inside it.
 */
#include "ternwick/packetgateway/flow.h"

#include <cstring>

#include "internal/netaddr/host_port.h"

namespace velora::packetgateway {

std::string Target::ToString() const {
  return netaddr::JoinHostPort(addr.ToString(), port);
}

Prefix Prefix::Parse(const std::string& text) {
  Prefix p;
  size_t slash = text.find('/');
  if (slash == std::string::npos) return p;
  Address a = Address::Parse(text.substr(0, slash));
  const std::string digits = text.substr(slash + 1);
  // At most three digits keeps stoi from throwing on overflow or junk; p stays empty until every
  // check has passed.
  if (a.len == 0 || digits.empty() || digits.size() > 3 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return p;
  }
  int bits = std::stoi(digits);
  if (bits > a.len * 8) return p;
  p.addr = a;
  p.bits = bits;
  return p;
}

bool Prefix::Contains(const Address& a) const {
  if (addr.len == 0 || a.len != addr.len) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(a.bytes.data(), addr.bytes.data(), full) != 0) return false;
  // A /128 has full 16, so going on would read past the address.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a.bytes[full] & mask) == (addr.bytes[full] & mask);
}

uint32_t v4Number(const Address& a) {
  return uint32_t{a.bytes[0]} << 24 | uint32_t{a.bytes[1]} << 16 | uint32_t{a.bytes[2]} << 8 | a.bytes[3];
}

Address v4FromNumber(uint32_t n) {
  const uint8_t b[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  return Address::V4(b);
}

bool v4Mapped(const Address& a) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return a.is_v6() && std::memcmp(a.bytes.data(), kPrefix, 12) == 0;
}

bool globalUnicast(const Address& a) {
  if (a.is_v4()) {
    uint32_t n = v4Number(a);
    // Refuses 127/8, 224/4 and 169.254/16 besides the two single addresses; private ranges such as
    // 10/8 pass.
    return n != 0 && n >> 24 != 127 && n >> 28 != 0xE && n >> 16 != 0xA9FE && n != 0xFFFFFFFFu;
  }
  if (!a.is_v6()) return false;
  static const uint8_t kZero[16] = {};
  if (std::memcmp(a.bytes.data(), kZero, 16) == 0) return false;                  // ::
  if (std::memcmp(a.bytes.data(), kZero, 15) == 0 && a.bytes[15] == 1) return false;  // ::1
  if (a.bytes[0] == 0xFF) return false;                                            // multicast
  if (a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80) return false;             // fe80::/10
  if (v4Mapped(a)) {
    Address v4 = Address::V4(std::span<const uint8_t>(a.bytes.data() + 12, 4));
    return globalUnicast(v4);
  }
  return true;
}

size_t FlowIDHash::operator()(const FlowID& f) const {
  netstack::TupleKey k;
  k.remote = f.target.addr;
  k.remote_port = f.target.port;
  k.local_port = f.ClientPort;
  return netstack::TupleKeyHash{}(k) ^ f.Protocol;
}

}  // namespace velora::packetgateway
