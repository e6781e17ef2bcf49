// A small IP address value for the PPP layer: IPv4 or IPv6 (with an optional zone),
// parsed from text, with the classifications the session's configuration needs.
//
// Pure value type; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velora::ternwick::ppp {

struct IPAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4: the first 4 bytes
  std::string zone;                 // IPv6 only, e.g. "eth0" from "fe80::1%eth0"

  static IPAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddress V6(const std::array<uint8_t, 16>& bytes);
  // Dotted quad or IPv6 text (with an optional "%zone"); nothing else.
  static std::optional<IPAddress> Parse(std::string_view text);

  std::array<uint8_t, 4> v4() const { return {bytes[0], bytes[1], bytes[2], bytes[3]}; }
  // Not unspecified, loopback, link-local or multicast (unique-local counts as global).
  bool IsGlobalUnicastV6() const;
  bool IsV4MappedV6() const;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

}  // namespace velora::ternwick::ppp
