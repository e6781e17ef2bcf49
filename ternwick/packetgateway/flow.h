// Targets, prefixes, flow keys and output batches of the packet gateway.
//
// Plain values: any thread may use them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ternwick/netstack/address.h"

namespace velora::packetgateway {

using netstack::Address;

// A target on the internet side: an address and a port.
struct Target {
  Address addr;
  uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port", as the dial function takes it.
  std::string ToString() const;
  friend bool operator==(const Target&, const Target&) = default;
};

// An address prefix such as 81.2.3.0/24.
struct Prefix {
  Address addr;
  int bits = 0;

  // "addr/bits"; an empty prefix (addr.len 0) when the text is not one.
  static Prefix Parse(const std::string& text);
  bool Contains(const Address& a) const;
};

// IPv4 addresses as host-order numbers, for the gateway's address arithmetic.
uint32_t v4Number(const Address& a);
Address v4FromNumber(uint32_t n);
// The client-address rule: IPv4 or IPv6 and not unspecified, loopback, multicast,
// link-local or the IPv4 limited broadcast address.
bool globalUnicast(const Address& a);
bool v4Mapped(const Address& a);

// The key of one flow: protocol 6, 17, 1 or 58, the client's port and the target.
struct FlowID {
  uint8_t Protocol = 0;
  uint16_t ClientPort = 0;
  Target target;

  friend bool operator==(const FlowID&, const FlowID&) = default;
};

struct FlowIDHash {
  size_t operator()(const FlowID& f) const;
};

// Packets of one flow for the client. Datagram is true for UDP replies.
struct OutputBatch {
  FlowID Flow;
  std::vector<std::vector<uint8_t>> Packets;
  bool Datagram = false;
};

}  // namespace velora::packetgateway
