/*
 * Feeds fragments to a reassembler and checks both the datagram that comes out and the counts in
 * stats(). The fragments come from the gateway's own fragmenting functions, from altered copies of
 * their output, from fixed bytes, and from the Linux kernel through a TUN device. Time is passed
 * in as a value, so the expiry tests add seconds to a start time instead of sleeping.
 */
#include "ternwick/packetgateway/reassembler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ternwick/netstack/checksum.h"
#include "ternwick/netstack/tun_device_test_util.h"
#include "ternwick/packetgateway/errors.h"
#include "ternwick/packetgateway/fragments.h"
#include "ternwick/packetgateway/packet_builder_test_util.h"

namespace velora::packetgateway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::kA4;
using testing::kA6;
using testing::kB4;
using testing::kB6;

// The bytes repeat only after 256, and pieces of 552 bytes begin at different points of that
// cycle, so a misplaced piece changes the result.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 3);
  return v;
}

struct Fixture {
  Limits limits = kDefaultLimits;
  Clock::time_point now = Clock::now();
};

// Feeds packets in order; returns the datagram if one completes.
std::optional<std::vector<uint8_t>> Feed(reassembler& r, Clock::time_point now,
                                         const std::vector<Packet>& pkts, std::vector<bool>* ok = nullptr) {
  std::optional<std::vector<uint8_t>> done;
  for (const auto& pkt : pkts) {
    auto p = parseIP(pkt);
    if (!p.ok()) ADD_FAILURE() << "parse";
    auto res = r.add(now, *p);
    // True also covers a fragment that was merely kept or ignored as a duplicate. Entries are
    // appended, so callers clear the vector between rounds.
    if (ok) ok->push_back(res.ok());
    if (res.ok() && res->has_value()) done = std::move(**res);
  }
  return done;
}

TEST(ReassemblerTest, DatagramThatAssemblesMalformedIsDropped) {
  // A lone IPv6 fragment whose fragment header announces a hop-by-hop header (next
  // header 0) after a destination-options header: whole, it would not parse.
  const std::vector<uint8_t> pkt = {
      0x6c, 0x9a, 0x00, 0x05, 0x00, 0x24, 0x3c, 0xd1, 0x00, 0x00, 0x00, 0x00, 0x45, 0x00, 0x15, 0x08,
      0x01, 0x01, 0x00, 0x01, 0x00, 0x4e, 0xff, 0xff, 0xdb, 0xff, 0xf8, 0xff, 0x00, 0x07, 0x00, 0x45,
      0x00, 0x00, 0x1c, 0x00, 0x07, 0x00, 0x11, 0x40, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x02, 0xc6, 0x12, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
      0x00, 0x24, 0x00, 0x07, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x88};
  Fixture f;
  f.limits.ReassemblyBytes = 64 << 10;
  f.limits.FragmentGroups = 8;
  f.limits.FragmentPieces = 16;
  reassembler r(f.limits);
  auto p = parseIP(pkt);
  ASSERT_TRUE(p.ok());
  // The fragment itself must parse, so that the refusal below can come only from add().
  ASSERT_TRUE(p->isFragment());
  auto res = r.add(f.now, *p);
  EXPECT_FALSE(res.ok()) << "a malformed datagram was handed on";
  // Zero shows that the group's charge was returned and that no poison mark, which costs 128, was
  // left.
  EXPECT_EQ(r.stats().used, 0u);
}

TEST(ReassemblerTest, IPv4InOrderAndReversed) {
  auto payload = Pattern(2000);
  // With a 20-byte header, 1480 bytes fit in the first fragment and 520 are left for the second.
  auto frags = *ipv4Fragments(kA4, kB4, 17, 42, 1500, payload);
  ASSERT_EQ(frags.size(), 2u);
  // Reversed, the last fragment sets the end before any header is held, and the offset-0 fragment
  // completes the datagram.
  for (bool reversed : {false, true}) {
    reassembler r(kDefaultLimits);
    auto order = frags;
    if (reversed) std::reverse(order.begin(), order.end());
    auto d = Feed(r, Clock::now(), order);
    ASSERT_TRUE(d.has_value());
    auto p = parseIP(*d);
    ASSERT_TRUE(p.ok()) << "header checksum and total length must be valid";
    // The more-fragments bit copied with the first header must be gone.
    EXPECT_EQ(p->flags, 0);
    EXPECT_EQ(std::vector<uint8_t>(p->payload.begin(), p->payload.end()), payload);
    EXPECT_EQ(r.stats().used, 0);
    EXPECT_EQ(r.stats().groups, 0u);
  }
}

TEST(ReassemblerTest, DuplicatesIgnoredConflictsPoison) {
  auto now = Clock::now();
  // Fragment data comes in multiples of 8, so 556 usable bytes become 552 and the three pieces
  // hold 552, 552 and 368.
  auto frags = *ipv4Fragments(kA4, kB4, 17, 42, 576, Pattern(1472));
  reassembler r(kDefaultLimits);
  std::vector<bool> ok;
  EXPECT_FALSE(Feed(r, now, {frags[0], frags[0]}, &ok).has_value());
  EXPECT_EQ(ok, (std::vector<bool>{true, true}));
  EXPECT_EQ(r.stats().dropped, 0u);

  // Same offset, different bytes: the key is poisoned and stays poisoned without counting.
  auto changed = frags[0];
  // Byte 30 lies past the 20-byte IP header, so the header checksum still holds and the packet
  // parses.
  changed[30] ^= 1;  // a data byte
  ok.clear();
  Feed(r, now, {changed, frags[1], frags[2]}, &ok);
  // The first refusal poisons the key and counts as dropped; the other two meet the mark, which
  // refuses without counting.
  EXPECT_EQ(ok, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(r.stats().dropped, 1u);
  EXPECT_EQ(r.stats().poisoned, 1u);
  ok.clear();
  // The mark was set at now and lasts 30 seconds: it still refuses at 29, and after expire() at 30
  // the same id works again.
  Feed(r, now + 29s, {frags[0]}, &ok);
  EXPECT_FALSE(ok[0]);
  r.expire(now + 30s);
  EXPECT_EQ(r.stats().poisoned, 0u);
  EXPECT_EQ(r.stats().used, 0);
  EXPECT_TRUE(Feed(r, now + 31s, frags).has_value());
}

TEST(ReassemblerTest, OverlapsAndConflictingEndsPoison) {
  auto now = Clock::now();
  auto frags = *ipv4Fragments(kA4, kB4, 17, 5, 576, Pattern(1472));
  auto frags_short = *ipv4Fragments(kA4, kB4, 17, 5, 576, Pattern(1200));
  // An overlap: a piece at offset 8 over the first fragment.
  auto overlap = *ipv4Fragments(kA4, kB4, 17, 5, 576, Pattern(1472 + 8));
  struct Case {
    const char* name;
    std::vector<Packet> pkts;
  };
  auto shifted = overlap[1];
  // Rewrite the offset to 544 (68 * 8) so it overlaps the first fragment's 552 bytes.
  shifted[6] = 0x20, shifted[7] = 68;
  // The header checksum covers the offset, so it is made anew; otherwise the altered packet would
  // carry a wrong sum.
  shifted[10] = shifted[11] = 0;
  uint16_t sum = netstack::ChecksumFinish(netstack::ChecksumAdd(0, {shifted.data(), 20}));
  shifted[10] = uint8_t(sum >> 8), shifted[11] = uint8_t(sum);
  // The first case holds 0 to 552 and adds a piece from 544. The second holds an end of 1472 and
  // then meets a last fragment that ends at 1200.
  const Case cases[] = {
      {"overlap", {frags[0], shifted}},
      {"second last fragment with another end", {frags[2], frags_short.back()}},
  };
  for (const auto& c : cases) {
    reassembler r(kDefaultLimits);
    std::vector<bool> ok;
    Feed(r, now, c.pkts, &ok);
    EXPECT_FALSE(ok.back()) << c.name;
    EXPECT_EQ(r.stats().poisoned, 1u) << c.name;
  }
}

TEST(ReassemblerTest, ExpiryAndFullTable) {
  auto now = Clock::now();
  Limits l = kDefaultLimits;
  // With the one slot taken by datagram 1, datagram 2 is refused and gets no poison mark, as marks
  // share the same limit.
  l.FragmentGroups = 1;
  reassembler r(l);
  auto a = *ipv4Fragments(kA4, kB4, 17, 1, 576, Pattern(1472));
  auto b = *ipv4Fragments(kA4, kB4, 17, 2, 576, Pattern(1472));
  std::vector<bool> ok;
  Feed(r, now, {a[0], b[0]}, &ok);
  EXPECT_EQ(ok, (std::vector<bool>{true, false}));
  EXPECT_EQ(r.stats().dropped, 1u);
  EXPECT_EQ(r.stats().poisoned, 0u);
  // Expiry includes the exact instant: 29 seconds keeps the group, 30 removes it.
  r.expire(now + 29s);
  EXPECT_EQ(r.stats().groups, 1u);
  r.expire(now + 30s);
  EXPECT_EQ(r.stats().groups, 0u);
  EXPECT_EQ(r.stats().expired, 1u);
  EXPECT_EQ(r.stats().used, 0);
}

TEST(ReassemblerTest, IPv6OptionsMustMatchTheFirstFragment) {
  // At an MTU of 1280, 40 bytes of IPv6 header and 8 of fragment header leave 1232, so 2000 bytes
  // make two fragments.
  auto frags_or = ipv6Datagram(kA6, kB6, 17, 77, 1280, Pattern(2000));
  ASSERT_TRUE(frags_or.ok());
  const auto& frags = *frags_or;
  ASSERT_EQ(frags.size(), 2u);
  {
    reassembler r(kDefaultLimits);
    auto d = Feed(r, Clock::now(), frags);
    ASSERT_TRUE(d.has_value());
    auto p = parseIP(*d);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->protocol, 17);
    EXPECT_EQ(p->payload.size(), 2000u);
  }
  // The second fragment gains a destination-options header before its fragment header.
  auto& second = frags[1];
  std::vector<uint8_t> with_opts(second.begin(), second.begin() + 40);
  // Next header 60 is destination options; its 8 bytes name 44, the fragment header, as next and
  // hold padding.
  with_opts[6] = 60;
  const uint8_t dst_opts[8] = {44, 0, 1, 4, 0, 0, 0, 0};
  with_opts.insert(with_opts.end(), dst_opts, dst_opts + 8);
  with_opts.insert(with_opts.end(), second.begin() + 40, second.end());
  uint16_t len = uint16_t(with_opts.size() - 40);
  with_opts[4] = uint8_t(len >> 8), with_opts[5] = uint8_t(len);
  reassembler r(kDefaultLimits);
  std::vector<bool> ok;
  Feed(r, Clock::now(), {frags[0], with_opts}, &ok);
  EXPECT_EQ(ok, (std::vector<bool>{true, false}));
  EXPECT_EQ(r.stats().poisoned, 1u);
}

// The kernel fragments a large UDP datagram sent into a TUN device with a small MTU; the
// reassembler must rebuild exactly the datagram the kernel would have sent whole.
TEST(ReassemblerTest, KernelFragments) {
  if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root";
  auto ns = testsupport::NetNs::Create("vfrag");
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  auto tun = netstack::testing::TunDevice::Create(**ns, "10.91.0.2", "fd91::2", 1280);
  ASSERT_TRUE(tun.ok()) << tun.error().message();
  const auto payload = Pattern(5000);
  for (int family : {AF_INET, AF_INET6}) {
    int fd = -1;
    // A socket belongs to the namespace in which it is created, so the later sendto can run
    // outside it.
    ASSERT_TRUE((*ns)->RunInside([&] { fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); }).ok());
    ASSERT_GE(fd, 0);
    sockaddr_storage ss{};
    socklen_t sl;
    if (family == AF_INET) {
      // Turns path MTU discovery off so that the kernel fragments the datagram with DF clear.
      int off = IP_PMTUDISC_DONT;
      setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &off, sizeof off);
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(9);
      inet_pton(AF_INET, "198.18.0.9", &sa->sin_addr);
      sl = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(9);
      inet_pton(AF_INET6, "2001:db8::9", &sa->sin6_addr);
      sl = sizeof *sa;
    }
    ASSERT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&ss), sl),
              ssize_t(payload.size()));
    close(fd);
    reassembler r(kDefaultLimits);
    auto ctx = Context::WithTimeout(Context::Background(), 10s);
    int fragments = 0;
    std::optional<std::vector<uint8_t>> datagram;
    while (!datagram && !ctx->Done()) {
      auto pkt = (*tun)->Read(ctx);
      auto p = parseIP(pkt);
      if (!p.ok() || !p->isFragment()) continue;  // router solicitations and the like
      ++fragments;
      auto res = r.add(Clock::now(), *p);
      ASSERT_TRUE(res.ok());
      if (res->has_value()) datagram = std::move(**res);
    }
    ASSERT_TRUE(datagram.has_value()) << "family " << family;
    // The 5008 bytes with the UDP header need four IPv4 fragments of up to 1256 bytes, or five
    // IPv6 ones of up to 1232.
    EXPECT_GE(fragments, 4);
    auto p = parseIP(*datagram);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->protocol, 17);
    // Summing a datagram together with its correct checksum gives 0.
    EXPECT_EQ(transportChecksum(*p), 0) << "the UDP checksum covers the whole datagram";
    ASSERT_EQ(p->payload.size(), payload.size() + 8);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), p->payload.begin() + 8));
  }
}

}  // namespace
}  // namespace velora::packetgateway
