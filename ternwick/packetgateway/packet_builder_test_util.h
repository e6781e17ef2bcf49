// Test support: client packets with correct checksums (IPv4 with options, IPv6, TCP,
// UDP, ICMP) for the gateway's tests and fuzz seeds.
#pragma once

#include <cstdint>
#include <vector>

#include "ternwick/packetgateway/flow.h"

namespace velora::packetgateway::testing {

using Packet = std::vector<uint8_t>;

// The tests' addresses and targets, written as text.
inline Address A(const char* s) { return Address::Parse(s); }
inline Target T(const char* s, uint16_t port) { return Target{A(s), port}; }
inline const Address kA4 = A("10.0.0.2"), kB4 = A("198.18.0.1");
inline const Address kA6 = A("fd00::2"), kB6 = A("2001:db8::1");
inline const Address kClient = A("100.64.0.10");

struct IPFields {
  IPFields(Address s, Address d, uint8_t proto = 6, uint8_t t = 64, bool f = false, std::vector<uint8_t> opts = {})
      : src(s), dst(d), protocol(proto), ttl(t), df(f), options(std::move(opts)) {}
  Address src, dst;
  uint8_t protocol = 6;
  uint8_t ttl = 64;
  bool df = false;
  std::vector<uint8_t> options;  // IPv4 only, padded by the caller to a multiple of 4
};

// A whole packet around `transport`; the transport checksum (TCP, UDP, ICMPv6) is filled
// in unless `keepChecksum`.
Packet IP(const IPFields& f, std::vector<uint8_t> transport, bool keepChecksum = false);

std::vector<uint8_t> TCP(uint16_t src, uint16_t dst, uint8_t flags, uint32_t seq = 1, uint32_t ack = 0,
                         size_t payload = 0);
std::vector<uint8_t> UDP(uint16_t src, uint16_t dst, size_t payload);
// An ICMP/ICMPv6 message (checksum of ICMPv4 filled here; ICMPv6 by IP()).
std::vector<uint8_t> ICMP(uint8_t type, uint8_t code, uint32_t rest, const std::vector<uint8_t>& body, bool v6);

}  // namespace velora::packetgateway::testing
