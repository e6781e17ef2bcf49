// Literal IP addresses and prefixes as the DNS rules, the poison filter and the
// endpoint checks read them: dotted IPv4 (no leading zeros), IPv6 with an optional
// "%zone", and "address/bits" prefixes (no zone).
//
// Stateless; any thread may call any function.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velora::netaddr {

struct IPAddr {
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes when is4
  bool is4 = false;
  std::string zone;  // IPv6 only

  // The address bytes: 4 for IPv4, 16 for IPv6.
  std::span<const uint8_t> Bytes() const { return {bytes.data(), is4 ? 4u : 16u}; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  bool IsUnspecified() const;  // 0.0.0.0 or ::
  bool IsMulticast() const;    // 224.0.0.0/4 or ff00::/8 (also IPv4-mapped)
};

struct IPPrefix {
  IPAddr addr;
  int bits = 0;
};

std::optional<IPAddr> ParseIPAddr(std::string_view text);
std::optional<IPPrefix> ParseIPPrefix(std::string_view text);
// The usual text form ("192.0.2.1", "2001:db8::1%eth0").
std::string FormatIPAddr(const IPAddr& address);
// An address of 4 or 16 bytes (IPv4-mapped forms stay IPv6); nullopt for other lengths.
std::optional<IPAddr> IPAddrFromBytes(std::span<const uint8_t> bytes);

// `bytes` (16) with every bit from `bits` on cleared.
std::array<uint8_t, 16> MaskBytes(const std::array<uint8_t, 16>& bytes, int bits);

}  // namespace velora::netaddr
