// TCP segments on the wire: the stack's minimal IP reader, the TCP header and options
// (MSS, window scale, SACK-permitted, SACK blocks, timestamps) and the builder of
// outbound IPv4/IPv6 TCP packets with their checksums. Pure functions: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "ternwick/netstack/address.h"
#include "ternwick/netstack/link.h"
#include "ternwick/netstack/seqnum.h"

namespace velora::netstack {

using ByteSpan = std::span<const uint8_t>;

inline constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10;
inline constexpr uint8_t kProtoTCP = 6, kProtoICMP = 1, kProtoICMPv6 = 58;

// The network-layer view the stack needs of one packet.
struct IPView {
  Address src, dst;
  uint8_t protocol = 0;
  uint8_t ttl = 0;
  ByteSpan payload;
};
// Reads an IPv4 (unfragmented) or IPv6 (no extension headers) packet. `relaxed` accepts
// a packet cut short, as quoted inside ICMP errors.
std::optional<IPView> ReadIP(ByteSpan packet, bool relaxed = false);

struct SackBlock {
  Seq start = 0, end = 0;
};

struct TCPOptions {
  uint16_t mss = 0;       // 0: absent
  int wscale = -1;        // -1: absent
  bool sack_permitted = false;
  bool has_ts = false;
  uint32_t tsval = 0, tsecr = 0;
  uint8_t num_sacks = 0;
  std::array<SackBlock, 4> sacks{};
};

struct Segment {
  TupleKey key;  // local = destination of the packet, remote = its source
  Seq seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  TCPOptions opts;
  ByteSpan payload;
  bool checksum_ok = false;

  bool has(uint8_t f) const { return (flags & f) != 0; }
  // Sequence space used: payload plus one each for SYN and FIN.
  uint32_t length() const { return uint32_t(payload.size()) + has(kSYN) + has(kFIN); }
};

// Parses the TCP segment of `ip` (which must be protocol 6). Checks the checksum unless
// `verified` says that the packet's owner already did.
std::optional<Segment> ParseSegment(const IPView& ip, bool verified = false);

// An outbound segment from key.local:local_port to key.remote:remote_port.
struct OutSegment {
  Seq seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  TCPOptions opts;
  ByteSpan payload;
};
Packet BuildSegment(const TupleKey& key, const OutSegment& s);
// The same into `pkt`, whose buffer is reused (a spare of the link: no allocation once it
// is large enough). `payload_tail` follows `s.payload` (the part of a ring buffer's data
// that wraps around to its start). Neither may point into `pkt`.
void BuildSegment(const TupleKey& key, const OutSegment& s, Packet& pkt, ByteSpan payload_tail = {});
// Length of the encoded options (a multiple of 4).
size_t OptionsLength(const TCPOptions& o);

}  // namespace velora::netstack
