// The one target a LAN-pair connection names, and its request on the wire:
//
//   family (1 = IPv4, 2 = IPv6) | protocol (6 = TCP, 17 = UDP) | address (4 or 16) | port (2, big-endian)
//
// and the gateway's one-byte reply (0 accepted, anything else refused).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/netaddr/ip_address.h"
#include "internal/runtime/result.h"

namespace velora::lanpair {

struct Target {
  std::string Protocol;  // "tcp" or "udp"
  netaddr::IPAddr Address;
  uint16_t Port = 0;
};

inline constexpr uint8_t kReplyAccepted = 0;
inline constexpr uint8_t kReplyDenied = 1;
// The longest request (IPv6).
inline constexpr size_t kMaxRequestBytes = 20;

// The target rule: a global unicast address (IPv4 first octet 1..223; IPv6 in fc00::/7 or
// 2000::/3, not IPv4-mapped, no zone) and a port other than 0.
Error CheckTarget(const netaddr::IPAddr& address, uint16_t port);

// The request of a target, or the rule's error.
Result<std::vector<uint8_t>> EncodeTarget(const Target& target);

// How many bytes the request that starts with `head` (2 bytes) has, or the error of its
// family or protocol byte.
Result<size_t> RequestLength(std::span<const uint8_t> head);

// The target of one whole request (exactly RequestLength bytes).
Result<Target> ParseTarget(std::span<const uint8_t> request);

// Canonical "address:port" text ("[v6]:port").
std::string FormatEndpoint(const netaddr::IPAddr& address, uint16_t port);

}  // namespace velora::lanpair
