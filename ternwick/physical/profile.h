// The description of one physical path: the interface that carries the machine's
// default route, its source addresses, next hop, DNS servers and MTU.
//
// Plain value; its JSON form is the serialised form in both directions. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/runtime/result.h"
#include "ternwick/netstack/address.h"

namespace velora::ternwick::physical {

// An IP address with an optional IPv6 zone; `addr.len == 0` is the unset address.
struct IPAddr {
  netstack::Address addr;
  std::string zone;

  bool set() const { return addr.len != 0; }
  // Address text (IPv6 shortest form, "%zone" appended); "" when unset.
  std::string ToString() const;
  // Address text with an optional "%zone"; nullopt when it is not an address.
  static std::optional<IPAddr> Parse(const std::string& text);
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

bool isIPv4Mapped(const netstack::Address& a);
// Global unicast as the path understands it: not unspecified, loopback, multicast,
// link-local or the IPv4 limited broadcast (private ranges are fine).
bool isGlobalUnicast(const netstack::Address& a);
bool isIPv6LinkLocal(const netstack::Address& a);

struct Profile {
  std::string InterfaceGUID;  // Linux: the interface name
  uint32_t InterfaceIndex = 0;
  IPAddr Source;
  IPAddr SourceIPv6;  // unset when the interface has no IPv6 default route
  IPAddr Gateway;
  std::vector<IPAddr> DNS;
  uint32_t MTU = 0;  // 0: unknown

  // The field rules; any breach gives physical_network_unavailable.
  Error Validate() const;

  std::string MarshalJSON() const;
  // Reads the JSON form: unknown keys ignored, null leaves a field unset. Malformed text
  // or a value of the wrong type is an error.
  static Result<Profile> UnmarshalJSON(const std::string& text);
  friend bool operator==(const Profile&, const Profile&) = default;
};

}  // namespace velora::ternwick::physical
