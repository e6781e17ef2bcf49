// Offloaded packets of a TUN device: with IFF_VNET_HDR and TCP segmentation offload the
// Linux kernel hands over (and accepts) one large TCP packet with a small header that says
// how to cut it, instead of one system call per MTU-sized packet. SSTP frames carry IP
// packets of at most the adapter MTU, so a large packet read from the device is cut here
// into ordinary packets with their own lengths, sequence numbers and checksums before it is
// framed; in the other direction, consecutive segments of one TCP flow are joined into one
// large packet that the kernel cuts (or hands whole to the local TCP stack).
//
// Pure byte work with no system calls: the Linux device (tun_device_linux.cc) uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/runtime/error.h"

namespace velora {

// The header in front of every packet of a TUN device opened with IFF_VNET_HDR
// (struct virtio_net_hdr, fields in host byte order).
struct OffloadHeader {
  static constexpr size_t kSize = 10;
  static constexpr uint8_t kNeedsChecksum = 1;  // the checksum at csum_start + csum_offset is partial
  static constexpr uint8_t kGsoNone = 0;
  static constexpr uint8_t kGsoTcp4 = 1;
  static constexpr uint8_t kGsoTcp6 = 4;
  static constexpr uint8_t kGsoEcn = 0x80;

  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;

  // `bytes` holds at least kSize bytes.
  static OffloadHeader Parse(std::span<const uint8_t> bytes);
  // Writes the kSize bytes to `out`.
  void Put(std::span<uint8_t> out) const;
};

// One packet read from the device with its header, seen as the IP packets it stands for.
// The packet bytes are not copied: they must stay unchanged while segments are taken.
class OffloadedPacket {
 public:
  // Checks the packet against its header. A packet without segmentation is one segment
  // (its partial checksum, if any, completed); a TCP packet to be segmented gives one
  // segment per `gso_size` bytes of payload.
  Error Load(const OffloadHeader& header, std::span<const uint8_t> packet);
  size_t Count() const { return count_; }
  // Writes IP packet `index` (< Count()) into `out`: headers copied with the IP length,
  // IPv4 identification and checksum, TCP sequence number, flags and checksum of that
  // segment. Returns its size, or 0 when it does not fit in `out`.
  size_t Segment(size_t index, std::span<uint8_t> out) const;

 private:
  std::span<const uint8_t> packet_;
  OffloadHeader header_;
  size_t count_ = 0;
  size_t headers_ = 0;  // IP and TCP headers of a segmented packet
  size_t mss_ = 0;
};

// Joins TCP segments for one write. Add segments in order while they continue the packet
// being built (same flow and headers, next sequence number, the same segment size; a
// shorter segment or one with PSH ends it); Take hands out the header and the joined bytes.
// Anything that is not such a segment is written alone, with an empty header.
class TcpCoalescer {
 public:
  // `buffer` receives the joined packet; it must hold 65535 bytes.
  explicit TcpCoalescer(std::span<uint8_t> buffer) : buffer_(buffer) {}
  // True when `packet` was appended to the packet being built (or started it). False means:
  // Take the built packet first, then add or write `packet` alone.
  bool Add(std::span<const uint8_t> packet);
  bool empty() const { return segments_ == 0; }
  size_t segments() const { return segments_; }
  // The packet built so far with the header that describes it; resets the builder.
  std::span<const uint8_t> Take(OffloadHeader* header);
  // Whether `packet` could ever be joined (a TCP segment with payload and no flags that
  // forbid it); others are written alone.
  static bool Joinable(std::span<const uint8_t> packet);

 private:
  std::span<uint8_t> buffer_;
  size_t length_ = 0;
  size_t segments_ = 0;
  size_t headers_ = 0;  // IP and TCP header bytes of the first segment
  size_t mss_ = 0;      // payload of the first segment
  uint32_t next_seq_ = 0;
  bool ipv6_ = false;
  bool closed_ = false;  // a short segment or PSH ended it
};

// The Internet checksum (ones' complement sum) of `bytes` added to `sum`, unfolded and in
// host byte order; Fold turns it into the 16-bit value to store (in host order).
uint64_t ChecksumAdd(std::span<const uint8_t> bytes, uint64_t sum);
uint16_t ChecksumFold(uint64_t sum);
// Copies `from` to `to` (which holds at least as many bytes) and returns what ChecksumAdd
// would for `from`: one pass over the bytes instead of a copy and a second pass to sum.
uint64_t ChecksumCopy(std::span<const uint8_t> from, uint8_t* to, uint64_t sum);

}  // namespace velora
