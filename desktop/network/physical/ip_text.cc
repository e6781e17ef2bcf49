/*
 * Turns address text into IPAddr values and back, and sorts addresses into classes by their
 * leading bytes. IPv4 sits in bytes 0 to 3, while an IPv4-mapped IPv6 address carries it in bytes
 * 12 to 15, so code that accepts both forms must pick the right offset.
 */
#include "desktop/network/physical/ip_text.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace velora {

std::optional<IPAddr> ParseIP(std::string_view text) { return netaddr::ParseIPAddr(text); }

std::string FormatIP(const IPAddr& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(addr.is4 ? AF_INET : AF_INET6, addr.bytes.data(), buf, sizeof buf)) return "";
  std::string out = buf;
  if (!addr.is4 && !addr.zone.empty()) out += "%" + addr.zone;
  return out;
}

std::optional<IPAddr> ParseIPv4Like(std::string_view text) {
  auto a = ParseIP(text);
  if (!a) return std::nullopt;
  if (a->is4) return a;
  // A mapped address with a zone is refused, since the zone would be lost in the IPv4 result.
  if (!a->Is4In6() || !a->zone.empty()) return std::nullopt;
  IPAddr v4;
  v4.is4 = true;
  for (int i = 0; i < 4; ++i) v4.bytes[i] = a->bytes[12 + i];
  return v4;
}

bool IsLoopback(const IPAddr& a) {
  if (a.is4) return a.bytes[0] == 127;
  if (a.Is4In6()) return a.bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

// The mask keeps the top two bits of the second byte, so fe80 through febf match and fec0 does
// not.
bool IsLinkLocalUnicast(const IPAddr& a) { return !a.is4 && a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80; }

bool IsGlobalUnicast(const IPAddr& a) {
  if (a.IsUnspecified() || IsLoopback(a) || a.IsMulticast() || IsLinkLocalUnicast(a)) return false;
  // IPv4 link-local is tested here because IsLinkLocalUnicast answers false for every IPv4
  // address.
  if (a.is4) return !(a.bytes[0] == 169 && a.bytes[1] == 254) && !(a.bytes[0] == 255);
  return true;
}

}  // namespace velora
