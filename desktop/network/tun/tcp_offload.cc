#include "desktop/network/tun/tcp_offload.h"

#include <algorithm>
#include <cstring>

#include "internal/runtime/big_endian.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

constexpr uint8_t kTcp = 6;
constexpr size_t kIPv6Header = 40;
constexpr size_t kTcpChecksumAt = 16;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20, kEce = 0x40,
                  kCwr = 0x80;
constexpr size_t kMaxPacket = 65535;

// A checksum value computed in host order, stored as it is (the ones' complement sum does
// not depend on the byte order it is computed in).
void StoreChecksum(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// The pseudo-header sum of a TCP segment of `tcp_length` bytes in IP packet `ip`.
uint64_t PseudoHeaderSum(const uint8_t* ip, size_t tcp_length) {
  const bool v6 = (ip[0] >> 4) == 6;
  uint64_t sum = v6 ? ChecksumAdd(std::span<const uint8_t>(ip + 8, 32), 0)
                    : ChecksumAdd(std::span<const uint8_t>(ip + 12, 8), 0);
  const uint8_t tail[4] = {static_cast<uint8_t>(tcp_length >> 8), static_cast<uint8_t>(tcp_length), 0, kTcp};
  return ChecksumAdd(tail, sum);
}

void SetIPv4Checksum(uint8_t* ip, size_t header) {
  ip[10] = ip[11] = 0;
  StoreChecksum(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({ip, header}, 0))));
}

// The IP header length of a TCP packet without IPv4 options or IPv6 extension headers,
// with the packet's own length field matching its size; 0 for anything else.
size_t PlainTcpIPHeader(std::span<const uint8_t> p) {
  if (p.size() < 20) return 0;
  if ((p[0] >> 4) == 4) {
    if ((p[0] & 0x0F) != 5 || p[9] != kTcp || ReadBE16(&p[2]) != p.size()) return 0;
    if ((ReadBE16(&p[6]) & 0x3FFF) != 0) return 0;  // a fragment (MF or an offset)
    return 20;
  }
  if ((p[0] >> 4) == 6) {
    if (p.size() < kIPv6Header || p[6] != kTcp || ReadBE16(&p[4]) != p.size() - kIPv6Header) return 0;
    return kIPv6Header;
  }
  return 0;
}

}  // namespace

namespace {

// The ones' complement sum of `n` bytes at `p`, copied to `to` on the way when kCopy (the
// bytes are loaded once for both).
template <bool kCopy>
uint64_t SumBytes(const uint8_t* p, size_t n, uint8_t* to, uint64_t sum) {
  // Four independent sums of 32-bit words (none can carry out of 64 bits for any packet
  // size) so the additions do not wait on one another.
  uint64_t a = 0, b = 0, c = 0, d = 0;
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    if constexpr (kCopy) {
      std::memcpy(to, w, 32);
      to += 32;
    }
    a += (w[0] >> 32) + (w[0] & 0xFFFFFFFFu);
    b += (w[1] >> 32) + (w[1] & 0xFFFFFFFFu);
    c += (w[2] >> 32) + (w[2] & 0xFFFFFFFFu);
    d += (w[3] >> 32) + (w[3] & 0xFFFFFFFFu);
    p += 32;
    n -= 32;
  }
  sum += a + b + c + d;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (kCopy) {
      std::memcpy(to, &w, 8);
      to += 8;
    }
    sum += w >> 32;
    sum += w & 0xFFFFFFFFu;
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    if constexpr (kCopy) {
      std::memcpy(to, &w, 2);
      to += 2;
    }
    sum += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    if constexpr (kCopy) *to = p[0];
    const uint8_t last[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    sum += w;
  }
  return sum;
}

}  // namespace

uint64_t ChecksumAdd(std::span<const uint8_t> bytes, uint64_t sum) {
  return SumBytes<false>(bytes.data(), bytes.size(), nullptr, sum);
}

uint64_t ChecksumCopy(std::span<const uint8_t> from, uint8_t* to, uint64_t sum) {
  return SumBytes<true>(from.data(), from.size(), to, sum);
}

uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

OffloadHeader OffloadHeader::Parse(std::span<const uint8_t> bytes) {
  OffloadHeader h;
  h.flags = bytes[0];
  h.gso_type = bytes[1];
  std::memcpy(&h.hdr_len, &bytes[2], 2);
  std::memcpy(&h.gso_size, &bytes[4], 2);
  std::memcpy(&h.csum_start, &bytes[6], 2);
  std::memcpy(&h.csum_offset, &bytes[8], 2);
  return h;
}

void OffloadHeader::Put(std::span<uint8_t> out) const {
  out[0] = flags;
  out[1] = gso_type;
  std::memcpy(&out[2], &hdr_len, 2);
  std::memcpy(&out[4], &gso_size, 2);
  std::memcpy(&out[6], &csum_start, 2);
  std::memcpy(&out[8], &csum_offset, 2);
}

Error OffloadedPacket::Load(const OffloadHeader& header, std::span<const uint8_t> packet) {
  packet_ = packet;
  header_ = header;
  count_ = 0;
  headers_ = 0;
  mss_ = 0;
  if (packet.empty()) return Error::New("empty offloaded packet");
  const bool partial = (header.flags & OffloadHeader::kNeedsChecksum) != 0;
  if (partial && (static_cast<size_t>(header.csum_start) + header.csum_offset + 2 > packet.size())) {
    return Errorf("partial checksum at %d+%d outside a packet of %d bytes", header.csum_start, header.csum_offset,
                  packet.size());
  }
  const uint8_t gso = header.gso_type & static_cast<uint8_t>(~OffloadHeader::kGsoEcn);
  if (gso == OffloadHeader::kGsoNone) {
    count_ = 1;
    return Error();
  }
  const int version = packet[0] >> 4;
  if ((gso != OffloadHeader::kGsoTcp4 || version != 4) && (gso != OffloadHeader::kGsoTcp6 || version != 6)) {
    return Errorf("segmentation type %d for an IP version %d packet", header.gso_type, version);
  }
  // The transport header starts where the checksum does; IPv4 options are allowed, IPv6
  // extension headers are not (the kernel's TCP never sends them with segmentation).
  const size_t ip = header.csum_start;
  const bool ip_ok = version == 4 ? packet.size() >= 20 && ip == static_cast<size_t>(packet[0] & 0x0F) * 4 &&
                                        ip >= 20 && packet[9] == kTcp
                                  : ip == kIPv6Header && packet.size() >= kIPv6Header && packet[6] == kTcp;
  if (!partial || header.csum_offset != kTcpChecksumAt || !ip_ok) {
    return Error::New("segmented packet is not a TCP packet with a partial checksum");
  }
  if (packet.size() < ip + 20) return Error::New("segmented packet too short for its TCP header");
  const size_t tcp = static_cast<size_t>(packet[ip + 12] >> 4) * 4;
  if (tcp < 20 || packet.size() <= ip + tcp) return Error::New("segmented packet has no TCP payload");
  if (header.gso_size == 0) return Error::New("segment size 0");
  headers_ = ip + tcp;
  mss_ = header.gso_size;
  count_ = (packet.size() - headers_ + mss_ - 1) / mss_;
  return Error();
}

size_t OffloadedPacket::Segment(size_t index, std::span<uint8_t> out) const {
  if (index >= count_) return 0;
  if (count_ == 1 && mss_ == 0) {
    // Not segmented: the packet itself, its partial checksum (if any) completed.
    if (out.size() < packet_.size()) return 0;
    std::memcpy(out.data(), packet_.data(), packet_.size());
    if (header_.flags & OffloadHeader::kNeedsChecksum) {
      const size_t start = header_.csum_start;
      uint16_t sum = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(out.subspan(start, packet_.size() - start), 0)));
      StoreChecksum(&out[start + header_.csum_offset], sum == 0 ? 0xFFFF : sum);
    }
    return packet_.size();
  }
  const size_t offset = index * mss_;
  const size_t payload = std::min(mss_, packet_.size() - headers_ - offset);
  const size_t size = headers_ + payload;
  if (out.size() < size) return 0;
  uint8_t* p = out.data();
  std::memcpy(p, packet_.data(), headers_);
  // The payload starts at an even distance from the TCP header (whose length is a multiple
  // of four), so its sum is taken while it is copied and added to the header's below.
  const uint64_t payload_sum = ChecksumCopy(packet_.subspan(headers_ + offset, payload), p + headers_, 0);
  const size_t ip = header_.csum_start;
  if ((p[0] >> 4) == 4) {
    WriteBE16(p + 2, static_cast<uint16_t>(size));
    WriteBE16(p + 4, static_cast<uint16_t>(ReadBE16(p + 4) + index));
    SetIPv4Checksum(p, ip);
  } else {
    WriteBE16(p + 4, static_cast<uint16_t>(size - kIPv6Header));
  }
  uint8_t* th = p + ip;
  WriteBE32(th + 4, ReadBE32(th + 4) + static_cast<uint32_t>(offset));
  if (index + 1 < count_) th[13] &= static_cast<uint8_t>(~(kFin | kPsh));
  if (index > 0) th[13] &= static_cast<uint8_t>(~kCwr);
  th[kTcpChecksumAt] = th[kTcpChecksumAt + 1] = 0;
  const size_t tcp_length = size - ip;
  const uint64_t sum = ChecksumAdd({th, headers_ - ip}, PseudoHeaderSum(p, tcp_length) + payload_sum);
  StoreChecksum(th + kTcpChecksumAt, static_cast<uint16_t>(~ChecksumFold(sum)));
  return size;
}

bool TcpCoalescer::Joinable(std::span<const uint8_t> packet) {
  const size_t ip = PlainTcpIPHeader(packet);
  if (ip == 0 || packet.size() < ip + 20) return false;
  const size_t tcp = static_cast<size_t>(packet[ip + 12] >> 4) * 4;
  if (tcp < 20 || packet.size() <= ip + tcp) return false;
  const uint8_t flags = packet[ip + 13];
  if ((flags & (kFin | kSyn | kRst | kUrg | kEce | kCwr)) != 0 || (flags & kAck) == 0) return false;
  // A segment whose checksum is wrong is left to the kernel to drop: a joined packet's
  // checksum is trusted as it stands.
  const size_t tcp_length = packet.size() - ip;
  return ChecksumFold(ChecksumAdd(packet.subspan(ip), PseudoHeaderSum(packet.data(), tcp_length))) == 0xFFFF;
}

bool TcpCoalescer::Add(std::span<const uint8_t> packet) {
  if (!Joinable(packet)) return false;
  const size_t ip = (packet[0] >> 4) == 4 ? 20 : kIPv6Header;
  const size_t headers = ip + static_cast<size_t>(packet[ip + 12] >> 4) * 4;
  const size_t payload = packet.size() - headers;
  const uint32_t seq = ReadBE32(&packet[ip + 4]);
  if (segments_ == 0) {
    if (packet.size() > buffer_.size()) return false;
    std::memcpy(buffer_.data(), packet.data(), packet.size());
    length_ = packet.size();
    segments_ = 1;
    headers_ = headers;
    mss_ = payload;
    ipv6_ = ip == kIPv6Header;
    next_seq_ = seq + static_cast<uint32_t>(payload);
    closed_ = (packet[ip + 13] & kPsh) != 0;
    return true;
  }
  if (closed_ || headers != headers_ || payload > mss_ || seq != next_seq_ || length_ + payload > kMaxPacket ||
      length_ + payload > buffer_.size()) {
    return false;
  }
  const uint8_t* first = buffer_.data();
  const uint8_t* p = packet.data();
  // Same flow and the same headers but for the lengths, IPv4 identification and
  // checksums, sequence number and PSH.
  if (ipv6_) {
    if (std::memcmp(first, p, 4) != 0 || first[7] != p[7] || std::memcmp(first + 8, p + 8, 32) != 0) return false;
  } else {
    if (first[0] != p[0] || first[1] != p[1] || std::memcmp(first + 6, p + 6, 4) != 0 ||
        std::memcmp(first + 12, p + 12, 8) != 0) {
      return false;
    }
  }
  const uint8_t* a = first + ip;
  const uint8_t* b = p + ip;
  if (std::memcmp(a, b, 4) != 0 || std::memcmp(a + 8, b + 8, 5) != 0 || (a[13] & ~kPsh) != (b[13] & ~kPsh) ||
      std::memcmp(a + 14, b + 14, 2) != 0 || std::memcmp(a + 18, b + 18, headers - ip - 18) != 0) {
    return false;
  }
  std::memcpy(buffer_.data() + length_, p + headers, payload);
  length_ += payload;
  ++segments_;
  next_seq_ += static_cast<uint32_t>(payload);
  if (payload < mss_ || (b[13] & kPsh) != 0) {
    closed_ = true;
    buffer_[ip + 13] |= static_cast<uint8_t>(b[13] & kPsh);
  }
  return true;
}

std::span<const uint8_t> TcpCoalescer::Take(OffloadHeader* header) {
  *header = OffloadHeader{};
  const size_t segments = segments_;
  const size_t length = length_;
  segments_ = 0;
  length_ = 0;
  if (segments == 0) return {};
  if (segments == 1) return buffer_.first(length);  // unchanged: written as it came
  uint8_t* p = buffer_.data();
  const size_t ip = ipv6_ ? kIPv6Header : 20;
  if (ipv6_) {
    WriteBE16(p + 4, static_cast<uint16_t>(length - kIPv6Header));
  } else {
    WriteBE16(p + 2, static_cast<uint16_t>(length));
    SetIPv4Checksum(p, ip);
  }
  // A partial checksum: the kernel completes it per segment when it cuts the packet and
  // trusts it when it delivers the packet whole (each segment's own was checked in Add).
  uint8_t* th = p + ip;
  th[kTcpChecksumAt] = th[kTcpChecksumAt + 1] = 0;
  StoreChecksum(th + kTcpChecksumAt, ChecksumFold(PseudoHeaderSum(p, length - ip)));
  header->flags = OffloadHeader::kNeedsChecksum;
  header->gso_type = ipv6_ ? OffloadHeader::kGsoTcp6 : OffloadHeader::kGsoTcp4;
  header->hdr_len = static_cast<uint16_t>(headers_);
  header->gso_size = static_cast<uint16_t>(mss_);
  header->csum_start = static_cast<uint16_t>(ip);
  header->csum_offset = kTcpChecksumAt;
  return buffer_.first(length);
}

}  // namespace velora
