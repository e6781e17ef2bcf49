// Cutting large offloaded TCP packets into wire packets and joining segments back.
#include "desktop/network/tun/tcp_offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal/runtime/big_endian.h"

namespace velora {
namespace {

using Bytes = std::vector<uint8_t>;

// Plain big-endian ones' complement sum, written independently of the code under test.
uint32_t SlowSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  // Even at 65535 bytes this adds at most 32767 pairs of 0xFFFF, which stays below 2^31, so the
  // carries can pile up in 32 bits and be folded once after the loop.
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  // An odd last byte is the high half of a word padded with zero: a lone 0x12 adds 0x1200.
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The result fits in 16 bits but is returned wider, so callers can add to it and pass it back
  // in. With n = 0 no byte is read and the call only folds `sum`, even for a null pointer.
  return sum;
}

// The low nibble of an IPv4 packet's first byte counts 32-bit words: 0x47 gives 28 bytes, 8 of
// them options. IPv6 is taken to have no extension headers.
size_t IPHeaderLength(const Bytes& p) { return (p[0] >> 4) == 4 ? (p[0] & 0x0F) * 4u : 40u; }

// True when the TCP checksum of the IP packet `p` verifies.
bool TcpChecksumValid(const Bytes& p) {
  const size_t ip = IPHeaderLength(p);
  const size_t tcp_length = p.size() - ip;
  uint32_t sum = (p[0] >> 4) == 4 ? SlowSum(&p[12], 8) : SlowSum(&p[8], 32);
  // The rest of the pseudo-header: the TCP length and protocol number 6, each of which is a plain
  // number in a zero-padded field and so can be added directly.
  sum += static_cast<uint32_t>(tcp_length) + 6;
  // The stored checksum is summed along with the data it covers; being the complement of the rest,
  // it brings a correct segment to exactly 0xFFFF.
  return SlowSum(&p[ip], tcp_length, sum) == 0xFFFF;
}

// The tests fill this by position, as in {false, 0, 12, 4000, 0x18}, so the order of the fields
// matters.
struct Shape {
  bool ipv6 = false;
  size_t ip_options = 0;   // IPv4 option bytes (a multiple of 4)
  size_t tcp_options = 0;  // TCP option bytes (a multiple of 4)
  size_t payload = 0;
  uint8_t flags = 0x10;  // ACK
};

// A large TCP packet as the kernel hands it over: lengths of the whole, the pseudo-header
// sum of the whole in the checksum field, and the header that says how to cut it.
Bytes BigPacket(const Shape& s, uint16_t mss, OffloadHeader* header) {
  const size_t ip = s.ipv6 ? 40 : 20 + s.ip_options;
  const size_t tcp = 20 + s.tcp_options;
  Bytes p(ip + tcp + s.payload);
  if (s.ipv6) {
    p[0] = 0x60;
    p[1] = 0x01;  // some flow label
    p[4] = static_cast<uint8_t>((p.size() - 40) >> 8);
    p[5] = static_cast<uint8_t>(p.size() - 40);
    p[6] = 6;
    p[7] = 64;
    for (int i = 0; i < 16; ++i) p[8 + i] = static_cast<uint8_t>(0xFD), p[24 + i] = static_cast<uint8_t>(i);
  } else {
    // Version 4 and the header length in words: 8 option bytes make ip 28 and this byte 0x47. The
    // header checksum at bytes 10 and 11 stays zero here; Load does not look at it and Segment
    // computes one for each piece.
    p[0] = static_cast<uint8_t>(0x40 | (ip / 4));
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[4] = 0xFF;  // identification 0xFFFE: the counter wraps while cutting
    p[5] = 0xFE;
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    const uint8_t addrs[8] = {10, 0, 0, 2, 10, 0, 0, 1};
    std::memcpy(&p[12], addrs, 8);
    for (size_t i = 20; i < ip; ++i) p[i] = 1;  // NOP options
  }
  uint8_t* th = &p[ip];
  th[0] = 0xC3, th[1] = 0x50, th[2] = 0x14, th[3] = 0x51;
  // The start is 0xFFFFF000, so the wrap comes 4096 payload bytes in: with 1348-byte segments, the
  // fifth starts at offset 5392 and carries sequence number 1296.
  th[4] = 0xFF, th[5] = 0xFF, th[6] = 0xF0, th[7] = 0x00;  // the sequence number wraps too
  th[8] = 0x12, th[9] = 0x34, th[10] = 0x56, th[11] = 0x78;
  // The data offset counts 32-bit words in the high nibble: 12 option bytes make a 32-byte header
  // and the value 0x80.
  th[12] = static_cast<uint8_t>((tcp / 4) << 4);
  th[13] = s.flags;
  th[14] = 0x01, th[15] = 0xF5;
  for (size_t i = 20; i < tcp; ++i) th[i] = static_cast<uint8_t>(i == 20 ? 1 : 0x42);
  // i * 7 alone repeats every 256 bytes; the i / 251 term shifts the pattern, so payload taken
  // from the wrong offset shows up in the comparisons.
  for (size_t i = 0; i < s.payload; ++i) p[ip + tcp + i] = static_cast<uint8_t>(i * 7 + i / 251);
  // Unlike a finished checksum, this sum is not complemented and covers no TCP bytes. It uses the
  // length of the whole packet, which is why Segment clears the field and starts again with each
  // piece's own length.
  uint32_t pseudo = (s.ipv6 ? SlowSum(&p[8], 32) : SlowSum(&p[12], 8)) + static_cast<uint32_t>(p.size() - ip) + 6;
  pseudo = SlowSum(nullptr, 0, pseudo);
  th[16] = static_cast<uint8_t>(pseudo >> 8);
  th[17] = static_cast<uint8_t>(pseudo);
  *header = OffloadHeader{};
  header->flags = OffloadHeader::kNeedsChecksum;
  header->gso_type = s.ipv6 ? OffloadHeader::kGsoTcp6 : OffloadHeader::kGsoTcp4;
  header->hdr_len = static_cast<uint16_t>(ip + tcp);
  header->gso_size = mss;
  header->csum_start = static_cast<uint16_t>(ip);
  header->csum_offset = 16;
  return p;
}

std::vector<Bytes> Cut(const OffloadedPacket& big) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < big.Count(); ++i) {
    Bytes seg(65535);
    // Segment runs before resize does, so it sees the full 65535 bytes and the resize then trims
    // the vector to what was written. A return of 0 would leave an empty piece.
    seg.resize(big.Segment(i, seg));
    out.push_back(seg);
  }
  return out;
}

TEST(TcpOffloadTest, LargePacketsAreCutIntoValidWirePacketsCarryingTheWholePayload) {
  struct Case {
    std::string name;
    Shape shape;
    uint16_t mss;
    size_t segments;
  };
  // The counts are payload divided by segment size, rounded up: 4000 at 1348 gives 1348 + 1348 +
  // 1304, and 65000 gives 48 full segments and one of 296 bytes. The first case sets ACK, PSH, FIN
  // and CWR together to check where each one ends up.
  const Case cases[] = {
      {"IPv4, last segment shorter", {false, 0, 12, 4000, 0x10 | 0x08 | 0x01 | 0x80}, 1348, 3},
      {"IPv4, exact multiple", {false, 0, 0, 2720, 0x18}, 1360, 2},
      {"IPv4, payload below the segment size", {false, 0, 0, 100, 0x18}, 1360, 1},
      {"IPv4 with options", {false, 8, 12, 5000, 0x10}, 1340, 4},
      {"IPv6, 64 KiB", {true, 0, 12, 65000, 0x18}, 1348, 49},
      {"IPv6, one byte segments", {true, 0, 0, 5, 0x10 | 0x01}, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OffloadHeader header;
    const Bytes big = BigPacket(c.shape, c.mss, &header);
    OffloadedPacket packet;
    ASSERT_TRUE(packet.Load(header, big).ok());
    ASSERT_EQ(packet.Count(), c.segments);
    const std::vector<Bytes> segs = Cut(packet);
    const size_t ip = IPHeaderLength(big);
    const size_t headers = ip + (big[ip + 12] >> 4) * 4u;
    Bytes payload;
    for (size_t i = 0; i < segs.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes& s = segs[i];
      // Stops the test on an empty or header-only piece, so the fixed offsets read below stay
      // inside it.
      ASSERT_GT(s.size(), headers);
      EXPECT_LE(s.size() - headers, c.mss);
      if (c.shape.ipv6) {
        EXPECT_EQ(ReadBE16(&s[4]), s.size() - 40);
        EXPECT_EQ(0, std::memcmp(&s[0], &big[0], 4));
        EXPECT_EQ(0, std::memcmp(&s[6], &big[6], 34));
      } else {
        EXPECT_EQ(ReadBE16(&s[2]), s.size());
        // The cast makes the expected value wrap as the 16-bit field does: 0xFFFE, 0xFFFF, 0, 1.
        EXPECT_EQ(ReadBE16(&s[4]), static_cast<uint16_t>(0xFFFE + i));
        EXPECT_EQ(SlowSum(s.data(), ip), 0xFFFF) << "IPv4 header checksum";
        EXPECT_EQ(0, std::memcmp(&s[12], &big[12], ip - 12));  // addresses and options
      }
      // `payload` holds only the earlier segments here, because this one is appended at the end of
      // the loop; its size is therefore this segment's offset.
      EXPECT_EQ(ReadBE32(&s[ip + 4]), static_cast<uint32_t>(0xFFFFF000u + payload.size()));
      const uint8_t flags = s[ip + 13];
      const bool last = i + 1 == segs.size();
      EXPECT_EQ(flags & 0x09, last ? big[ip + 13] & 0x09 : 0) << "FIN and PSH only on the last";
      EXPECT_EQ(flags & 0x80, i == 0 ? big[ip + 13] & 0x80 : 0) << "CWR only on the first";
      EXPECT_EQ(flags & 0x10, 0x10);
      EXPECT_EQ(0, std::memcmp(&s[ip + 8], &big[ip + 8], 5));                   // ack, data offset
      // Starts at 18 to step over the checksum at 16 and 17, which differs per segment. Without
      // options this compares just the 2 urgent pointer bytes, with 12 option bytes it compares
      // 14.
      EXPECT_EQ(0, std::memcmp(&s[ip + 18], &big[ip + 18], headers - ip - 18));  // urgent, options
      EXPECT_TRUE(TcpChecksumValid(s));
      payload.insert(payload.end(), s.begin() + static_cast<long>(headers), s.end());
    }
    EXPECT_EQ(payload, Bytes(big.begin() + static_cast<long>(headers), big.end()));
  }
}

TEST(TcpOffloadTest, UnsegmentedPacketsComeOutWholeWithTheirPartialChecksumCompleted) {
  // A UDP datagram with a partial checksum, and an ICMP packet without any.
  Bytes udp = {0x45, 0, 0, 33, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1,
               0x30, 0x39, 0x00, 0x35, 0, 13, 0, 0, 'h', 'e', 'l', 'l', 'o'};
  // 17 is the UDP protocol number and 13 the UDP length, 8 header bytes plus "hello".
  const uint32_t pseudo = SlowSum(nullptr, 0, SlowSum(&udp[12], 8) + 17 + 13);
  udp[26] = static_cast<uint8_t>(pseudo >> 8);
  udp[27] = static_cast<uint8_t>(pseudo);
  OffloadHeader header;
  header.flags = OffloadHeader::kNeedsChecksum;
  header.csum_start = 20;
  // The UDP checksum sits 6 bytes into its header, at byte 26 of the packet. Load accepts an
  // offset other than TCP's here because no segmentation is asked for.
  header.csum_offset = 6;
  OffloadedPacket packet;
  ASSERT_TRUE(packet.Load(header, udp).ok());
  ASSERT_EQ(packet.Count(), 1u);
  std::vector<Bytes> out = Cut(packet);
  ASSERT_EQ(out[0].size(), udp.size());
  EXPECT_EQ(SlowSum(&udp[12], 8, SlowSum(&out[0][20], 13, 17 + 13)), 0xFFFF) << "UDP checksum verifies";
  // Everything around the checksum must be untouched, including the zero IPv4 header checksum: an
  // unsegmented packet is copied and only its partial checksum is filled in.
  EXPECT_EQ(0, std::memcmp(out[0].data(), udp.data(), 26));
  EXPECT_EQ(0, std::memcmp(&out[0][28], &udp[28], 5));

  const Bytes icmp = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 1, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1, 8, 0, 0xF7, 0xFF, 0, 0, 0, 0};
  // Reuses the object on purpose: Load resets what the previous packet left. It keeps a view, so
  // `icmp` has to outlive the Segment calls below.
  ASSERT_TRUE(packet.Load(OffloadHeader{}, icmp).ok());
  EXPECT_EQ(Cut(packet), std::vector<Bytes>{icmp});

  Bytes small(10);
  EXPECT_EQ(packet.Segment(0, small), 0u) << "a buffer that is too small gets nothing";
}

TEST(TcpOffloadTest, HeadersThatDoNotDescribeThePacketAreRefused) {
  struct Case {
    std::string name;
    void (*mutate)(Bytes&, OffloadHeader&);
  };
  // The changes are made to a valid packet of 3040 bytes. Cut to 40 bytes, it still holds the
  // checksum field at 36 but no payload; a data offset of 0xF0 claims a 60-byte TCP header, which
  // ends at 80 in a packet of 50.
  const Case cases[] = {
      {"IPv4 packet with IPv6 segmentation", [](Bytes&, OffloadHeader& h) { h.gso_type = OffloadHeader::kGsoTcp6; }},
      {"unknown segmentation type", [](Bytes&, OffloadHeader& h) { h.gso_type = 3; }},
      {"segment size 0", [](Bytes&, OffloadHeader& h) { h.gso_size = 0; }},
      {"checksum outside the packet", [](Bytes& p, OffloadHeader& h) { h.csum_start = static_cast<uint16_t>(p.size()); }},
      {"checksum offset not TCP's", [](Bytes&, OffloadHeader& h) { h.csum_offset = 6; }},
      {"transport start not after the IP header", [](Bytes&, OffloadHeader& h) { h.csum_start = 24; }},
      {"not TCP", [](Bytes& p, OffloadHeader&) { p[9] = 17; }},
      {"no payload", [](Bytes& p, OffloadHeader&) { p.resize(40); }},
      {"TCP data offset beyond the packet", [](Bytes& p, OffloadHeader&) { p[32] = 0xF0, p.resize(50); }},
      {"empty", [](Bytes& p, OffloadHeader&) { p.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OffloadHeader header;
    Bytes big = BigPacket({false, 0, 0, 3000, 0x10}, 1360, &header);
    c.mutate(big, header);
    OffloadedPacket packet;
    EXPECT_FALSE(packet.Load(header, big).ok());
    // Load zeroes the count before its checks, so a loop over Count() after a refusal does
    // nothing, even if the caller ignored the error.
    EXPECT_EQ(packet.Count(), 0u);
  }
}

TEST(TcpOffloadTest, HeaderBytesRoundTrip) {
  OffloadHeader h;
  h.flags = 1, h.gso_type = 4, h.hdr_len = 72, h.gso_size = 1348, h.csum_start = 40, h.csum_offset = 16;
  uint8_t bytes[OffloadHeader::kSize];
  h.Put(bytes);
  OffloadHeader back = OffloadHeader::Parse(bytes);
  // Two single bytes followed by four 16-bit fields leave no padding, so comparing the raw structs
  // compares just the fields.
  EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
}

// Cuts `shape` and joins the pieces again: one joined packet that cuts into the same pieces.
TEST(TcpOffloadTest, ConsecutiveSegmentsJoinIntoOnePacketThatCutsIntoTheSameSegments) {
  // PSH in the first shape lands on its last segment only, so it does not end the join early. The
  // last shape leaves a final segment of 25 bytes, which is still accepted although it is shorter.
  const Shape shapes[] = {{false, 0, 12, 20000, 0x18}, {true, 0, 12, 65000, 0x10}, {false, 0, 0, 2721, 0x10}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.payload);
    OffloadHeader header;
    const Bytes big = BigPacket(shape, 1348, &header);
    OffloadedPacket packet;
    ASSERT_TRUE(packet.Load(header, big).ok());
    const std::vector<Bytes> segs = Cut(packet);
    Bytes buffer(65535);
    TcpCoalescer join(buffer);
    for (const Bytes& s : segs) ASSERT_TRUE(join.Add(s));
    EXPECT_EQ(join.segments(), segs.size());
    OffloadHeader joined_header;
    // The span points into `buffer`, which the next packet started in the joiner would overwrite,
    // so the bytes are copied out.
    const std::span<const uint8_t> joined_span = join.Take(&joined_header);
    const Bytes joined(joined_span.begin(), joined_span.end());
    EXPECT_TRUE(join.empty());
    EXPECT_EQ(joined_header.gso_type, header.gso_type);
    EXPECT_EQ(joined_header.gso_size, 1348);
    EXPECT_EQ(joined_header.hdr_len, header.hdr_len);
    EXPECT_EQ(joined_header.csum_start, header.csum_start);
    EXPECT_EQ(joined_header.csum_offset, 16);
    EXPECT_EQ(joined_header.flags, OffloadHeader::kNeedsChecksum);
    ASSERT_EQ(joined.size(), big.size());
    // The same bytes as the kernel's packet but for the IPv4 identification (the last
    // segment's flags are the joined packet's) and the checksums.
    const size_t ip = IPHeaderLength(big);
    EXPECT_EQ(0, std::memcmp(&joined[ip + 20], &big[ip + 20], big.size() - ip - 20));
    OffloadedPacket again;
    ASSERT_TRUE(again.Load(joined_header, joined).ok());
    std::vector<Bytes> recut = Cut(again);
    ASSERT_EQ(recut.size(), segs.size());
    for (size_t i = 0; i < segs.size(); ++i) {
      if (!shape.ipv6) {  // the identification restarts from the first segment's
        EXPECT_EQ(ReadBE16(&recut[i][4]), static_cast<uint16_t>(ReadBE16(&segs[0][4]) + i));
      }
      // For IPv4, skipping 12 bytes leaves out the identification and header checksum and begins
      // at the addresses; the TCP header and its checksum are compared in full.
      EXPECT_EQ(Bytes(recut[i].begin() + 12, recut[i].end()), Bytes(segs[i].begin() + 12, segs[i].end())) << i;
    }
  }
}

TEST(TcpOffloadTest, SegmentsThatDoNotContinueThePacketAreNotJoined) {
  OffloadHeader header;
  const Bytes big = BigPacket({false, 0, 12, 1348 * 4, 0x10}, 1348, &header);
  OffloadedPacket packet;
  ASSERT_TRUE(packet.Load(header, big).ok());
  const std::vector<Bytes> segs = Cut(packet);
  ASSERT_EQ(segs.size(), 4u);
  // `at` counts from the start of the packet. With a 20-byte IP header the acknowledgement ends at
  // 31, the flags are at 33, the window ends at 35 and the checksum is at 36 and 37.
  auto with = [&](size_t index, size_t at, uint8_t value) {
    Bytes s = segs[index];
    s[at] = value;
    return s;
  };
  // Add refuses a wrong TCP checksum before it compares headers. Without this repair every edited
  // segment would be refused for that reason, and the check a case is meant for would not be
  // reached.
  auto fix_tcp_checksum = [](Bytes s) {
    s[36] = s[37] = 0;
    uint32_t sum = SlowSum(&s[12], 8) + static_cast<uint32_t>(s.size() - 20) + 6;
    uint16_t c = static_cast<uint16_t>(~SlowSum(&s[20], s.size() - 20, sum));
    s[36] = static_cast<uint8_t>(c >> 8), s[37] = static_cast<uint8_t>(c);
    return s;
  };
  struct Case {
    std::string name;
    Bytes second;
  };
  const Case cases[] = {
      {"a gap in the sequence", segs[2]},
      {"the same segment again", segs[0]},
      {"another port", fix_tcp_checksum(with(1, 20, 0x11))},
      {"another acknowledgement", fix_tcp_checksum(with(1, 31, 0x79))},
      {"another window", fix_tcp_checksum(with(1, 35, 0xF6))},
      {"another TTL", [&] {
         // The TTL is outside the TCP pseudo-header, so only the IPv4 header checksum needs
         // recomputing.
         Bytes s = with(1, 8, 63);
         s[10] = s[11] = 0;
         uint16_t c = static_cast<uint16_t>(~SlowSum(s.data(), 20));
         s[10] = static_cast<uint8_t>(c >> 8), s[11] = static_cast<uint8_t>(c);
         return s;
       }()},
      {"a wrong checksum", with(1, 37, static_cast<uint8_t>(segs[1][37] ^ 1))},
      {"FIN", fix_tcp_checksum(with(1, 33, 0x11))},
      {"a longer segment", [&] {
         Bytes s = segs[1];
         s.push_back(0);
         // The length field must match the new size, or the packet is refused as malformed before
         // its 1349 payload bytes are compared with the 1348 of the first segment.
         s[2] = static_cast<uint8_t>(s.size() >> 8), s[3] = static_cast<uint8_t>(s.size());
         s[10] = s[11] = 0;
         uint16_t c = static_cast<uint16_t>(~SlowSum(s.data(), 20));
         s[10] = static_cast<uint8_t>(c >> 8), s[11] = static_cast<uint8_t>(c);
         return fix_tcp_checksum(s);
       }()},
  };
  Bytes buffer(65535);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpCoalescer join(buffer);
    ASSERT_TRUE(join.Add(segs[0]));
    EXPECT_FALSE(join.Add(c.second));
    OffloadHeader h;
    join.Take(&h);
    EXPECT_TRUE(join.empty());
  }

  // A lone segment comes back unchanged with an empty header.
  TcpCoalescer join(buffer);
  ASSERT_TRUE(join.Add(segs[1]));
  OffloadHeader h;
  // A leftover value, to show that Take overwrites the caller's whole header even when it has
  // nothing to describe.
  h.flags = 7;
  std::span<const uint8_t> alone = join.Take(&h);
  EXPECT_EQ(Bytes(alone.begin(), alone.end()), segs[1]);
  EXPECT_EQ(h.flags, 0);
  EXPECT_EQ(h.gso_type, OffloadHeader::kGsoNone);

  // A segment with PSH ends the packet: the next one is not joined, and the joined
  // packet carries the PSH.
  TcpCoalescer ended(buffer);
  ASSERT_TRUE(ended.Add(segs[0]));
  ASSERT_TRUE(ended.Add(fix_tcp_checksum(with(1, 33, 0x18))));
  // segs[2] has the expected sequence number and matching headers, so only the PSH before it keeps
  // it out.
  EXPECT_FALSE(ended.Add(segs[2]));
  std::span<const uint8_t> pushed = ended.Take(&h);
  // Byte 33 is the flags of the first segment, which had ACK alone (0x10); Add merged in the PSH
  // (0x08) of the second.
  EXPECT_EQ(pushed[33], 0x18);
  EXPECT_EQ(pushed.size(), 20u + 32 + 2 * 1348);

  // SYN, a packet that is not TCP and a packet without payload are never joined.
  Bytes syn = fix_tcp_checksum(with(0, 33, 0x12));
  EXPECT_FALSE(TcpCoalescer::Joinable(syn));
  Bytes udp = segs[0];
  udp[9] = 17;
  EXPECT_FALSE(TcpCoalescer::Joinable(udp));
  EXPECT_FALSE(TcpCoalescer::Joinable(Bytes(segs[0].begin(), segs[0].begin() + 52)));
  EXPECT_TRUE(TcpCoalescer::Joinable(segs[0]));
}

TEST(TcpOffloadTest, CopyAndSumCopiesTheBytesAndSumsThemLikeThePlainChecksum) {
  Bytes source(300);
  const uint8_t carried[2] = {0x12, 0x34};
  // These are the bytes of 0x1234 in wire order, so the sum matches the 0x1234 given to SlowSum
  // below whatever the host's byte order.
  const uint64_t carried_in = ChecksumAdd(carried, 0);  // a running sum carried in
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 151 + 7);
  // Every length up to past two 32-byte blocks and a packet's worth, from and to odd and
  // even addresses.
  for (size_t length : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 31u, 32u, 33u, 63u, 64u, 65u, 71u, 257u}) {
    // The lengths reach each step of the summing loop: 71 is two 32-byte blocks, three 2-byte
    // words and a last byte, while 9 is one 8-byte word and a last byte.
    for (size_t from : {0u, 1u, 2u, 3u, 5u}) {
      for (size_t to : {0u, 1u, 4u, 7u}) {
        SCOPED_TRACE(testing::Message() << "length " << length << " from " << from << " to " << to);
        const std::span<const uint8_t> bytes(source.data() + from, length);
        Bytes out(to + length + 3, 0xEE);
        const uint64_t sum = ChecksumCopy(bytes, out.data() + to, carried_in);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), out.begin() + static_cast<ptrdiff_t>(to)));
        EXPECT_EQ(out[to + length], 0xEE);  // nothing written past the copy
        // The unfolded sums must be equal, not just their 16-bit results, since callers go on
        // adding to them.
        EXPECT_EQ(sum, ChecksumAdd(bytes, carried_in));
        const uint16_t expected = static_cast<uint16_t>(SlowSum(bytes.data(), length, 0x1234));
        const uint16_t folded = ChecksumFold(sum);  // host order, compared byte by byte
        uint8_t folded_bytes[2];
        std::memcpy(folded_bytes, &folded, 2);
        // Reading the stored bytes back as big-endian removes the host order: on a little-endian
        // machine 0x3412 is stored as 12 34 and compares as 0x1234.
        EXPECT_EQ(ReadBE16(folded_bytes), expected);
      }
    }
  }
}

}  // namespace
}  // namespace velora
