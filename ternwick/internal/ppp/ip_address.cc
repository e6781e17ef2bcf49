/*
 * Builds IP addresses from bytes or text and classifies the IPv6 ones. Both families share one
 * 16-byte array in network order, an IPv4 address filling just the first four bytes, so the v6
 * flag has to be consulted before the bytes are interpreted.
 */
#include "ternwick/internal/ppp/ip_address.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>

namespace velora::ternwick::ppp {

IPAddress IPAddress::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IPAddress IPAddress::V6(const std::array<uint8_t, 16>& bytes) {
  IPAddress ip;
  ip.v6 = true;
  ip.bytes = bytes;
  return ip;
}

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view doesn't guarantee.
  std::string s(text);
  IPAddress ip;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    return ip;
  }
  // inet_pton is given the address without its zone, so "fe80::1%eth0" is split first; a "%" with
  // nothing after it is refused.
  size_t percent = s.find('%');
  if (percent != std::string::npos) {
    ip.zone = s.substr(percent + 1);
    if (ip.zone.empty()) return std::nullopt;
    s.resize(percent);
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  ip.v6 = true;
  return ip;
}

bool IPAddress::IsGlobalUnicastV6() const {
  if (!v6) return false;
  static const std::array<uint8_t, 16> kZero{};
  std::array<uint8_t, 16> loopback{};
  loopback[15] = 1;
  if (bytes == kZero || bytes == loopback) return false;
  if (bytes[0] == 0xFF) return false;                          // multicast
  // Only the top two bits of the second byte count, so fe80 through febf match and fec0 doesn't.
  if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return false;  // link-local
  return true;
}

bool IPAddress::IsV4MappedV6() const {
  return v6 && std::all_of(bytes.begin(), bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         bytes[10] == 0xFF && bytes[11] == 0xFF;
}

}  // namespace velora::ternwick::ppp
