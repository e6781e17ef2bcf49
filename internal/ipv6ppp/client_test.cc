/*
 * Drives the IPv6CP client with a fixed identifier in place of random bytes and a send function
 * that records packets instead of sending them. Negotiation tests feed replies by hand and compare
 * what was recorded. Advertisement tests first call Open to acknowledge both sides, then pass
 * packets built by RA, whose defaults are accepted and whose fields are changed one at a time to
 * reach a particular check.
 */
#include "internal/ipv6ppp/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace velora::ipv6ppp {
namespace {

using Bytes = std::vector<uint8_t>;

// Owns a copy of the data, because the span given to the send function may refer to a buffer that
// ends with the call.
struct Sent {
  uint8_t code;
  uint8_t id;
  Bytes data;
};

// Copies as many bytes as the buffer asks for, which must not exceed the 8 of `value`.
RandomSource FixedRandom(InterfaceID value) {
  return [value](std::span<uint8_t> out) {
    std::copy(value.begin(), value.begin() + out.size(), out.begin());
    return Error();
  };
}

const InterfaceID kLocal{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
// The server's identifier and the client's one as this system's server assigns them
// for the client address 10.0.0.2.
const InterfaceID kServerID{0, 0, 0, 0, 0, 0, 0, 1};

// Written out by hand: type 1, length 10 with these two bytes included, then the identifier.
Bytes IDOpt(const InterfaceID& id) {
  Bytes b{1, 10};
  b.insert(b.end(), id.begin(), id.end());
  return b;
}

class IPv6CPTest : public ::testing::Test {
 protected:
  // The function captures the fixture and appends to `sent`, so it must not outlive the test.
  SendFunc Sender() {
    return [this](uint8_t code, uint8_t id, std::span<const uint8_t> data) {
      sent.push_back({code, id, Bytes(data.begin(), data.end())});
      return Error();
    };
  }
  // Runs Start and both acknowledgements.
  void Open() {
    ASSERT_TRUE(client.Start(Sender()).ok());
    ASSERT_TRUE(client.Handle(1, 7, IDOpt(kServerID), Sender()).ok());
    // sent[0] is our request from Start, ahead of the answer to the server. Its identifier must be
    // echoed, or the client ignores the Ack and stays closed.
    ASSERT_TRUE(client.Handle(2, sent[0].id, IDOpt(kLocal), Sender()).ok());
    // Tests that call Open start with an empty record.
    sent.clear();
  }

  Client client{FixedRandom(kLocal)};
  std::vector<Sent> sent;
};

TEST_F(IPv6CPTest, StartSendsOwnIdentifierAndAnswersTheLatestEarlyRequest) {
  // Before the start: requests are held (the latest wins), everything else is dropped.
  const InterfaceID kOtherServer{9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_TRUE(client.Handle(1, 1, IDOpt(kOtherServer), Sender()).ok());
  EXPECT_TRUE(client.Handle(1, 2, IDOpt(kServerID), Sender()).ok());
  EXPECT_TRUE(client.Handle(2, 1, IDOpt(kLocal), Sender()).ok());
  // After Start this code would be fatal; before it the packet leaves no trace.
  EXPECT_TRUE(client.Handle(5, 3, {}, Sender()).ok());
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(client.acked());

  ASSERT_TRUE(client.Start(Sender()).ok());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].code, 1);
  EXPECT_EQ(sent[0].data, IDOpt(kLocal));
  EXPECT_EQ(sent[1].code, 2);  // the held request, acknowledged after our own
  EXPECT_EQ(sent[1].id, 2);
  EXPECT_EQ(sent[1].data, IDOpt(kServerID));
  EXPECT_EQ(client.peer(), kServerID);
  EXPECT_TRUE(client.peer_acked());

  // The held request is answered once only; a later start sends just our request.
  sent.clear();
  // The second Start uses the same fixed identifier but goes through the whole reset, so one
  // packet proves that the held request is gone.
  ASSERT_TRUE(client.Start(Sender()).ok());
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(IPv6CPTest, StartWithoutEarlyRequestSendsOnlyOwnRequest) {
  ASSERT_TRUE(client.Start(Sender()).ok());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 1);
  EXPECT_EQ(sent[0].data, IDOpt(kLocal));
}

TEST_F(IPv6CPTest, AllZeroRandomIdentifierGetsLastByteOne) {
  Client zero(FixedRandom(InterfaceID{}));
  ASSERT_TRUE(zero.Start(Sender()).ok());
  EXPECT_EQ(zero.local(), (InterfaceID{0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST_F(IPv6CPTest, AnswersServerRequests) {
  ASSERT_TRUE(client.Start(Sender()).ok());
  InterfaceID inverted = kLocal;
  // 0x88 becomes 0x77, the suggestion expected whenever the server's identifier is refused.
  inverted[7] = static_cast<uint8_t>(~inverted[7]);
  // The order matters: the first two rows clear the server's acknowledgement, so the accepted row
  // comes last for the checks after the loop. The extra option gets a Reject that repeats the
  // request unchanged.
  struct Case {
    const char* name;
    Bytes request;
    uint8_t want_code;
    Bytes want_data;
  } cases[] = {
      {"own identifier", IDOpt(kLocal), 3, IDOpt(inverted)},
      {"zero identifier", IDOpt(InterfaceID{}), 3, IDOpt(inverted)},
      {"extra option", [] { Bytes b = IDOpt(kServerID); b.insert(b.end(), {2, 4, 0, 0x2d}); return b; }(), 4,
       [] { Bytes b = IDOpt(kServerID); b.insert(b.end(), {2, 4, 0, 0x2d}); return b; }()},
      {"server identifier", IDOpt(kServerID), 2, IDOpt(kServerID)},
  };
  for (const Case& c : cases) {
    sent.clear();
    ASSERT_TRUE(client.Handle(1, 42, c.request, Sender()).ok()) << c.name;
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].code, c.want_code) << c.name;
    EXPECT_EQ(sent[0].id, 42) << c.name;
    EXPECT_EQ(sent[0].data, c.want_data) << c.name;
  }
  EXPECT_TRUE(client.peer_acked());
  EXPECT_EQ(client.peer(), kServerID);
}

TEST_F(IPv6CPTest, AckNakAndRejectOfOwnRequest) {
  ASSERT_TRUE(client.Start(Sender()).ok());
  const uint8_t id = sent[0].id;
  // An Ack of another identifier is ignored; of other data it is fatal.
  EXPECT_TRUE(client.Handle(2, id + 1, IDOpt(kServerID), Sender()).ok());
  // The error leaves the request identifier as it was, so the Nak below still matches.
  EXPECT_EQ(client.Handle(2, id, IDOpt(kServerID), Sender()).message(), "mismatched_ipv6cp_ack");
  // A usable Nak: new identifier, new request under the next identifier.
  const InterfaceID suggested{9, 9, 9, 9, 9, 9, 9, 9};
  sent.clear();
  ASSERT_TRUE(client.Handle(3, id, IDOpt(suggested), Sender()).ok());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, id + 1);
  EXPECT_EQ(sent[0].data, IDOpt(suggested));
  // A refused suggestion changes neither the local identifier nor the request number, which is why
  // id + 1 still matches in the next Nak.
  EXPECT_EQ(client.Handle(3, id + 1, IDOpt(InterfaceID{}), Sender()).message(),
            "invalid_ipv6cp_identifier");
  // A Nak suggesting the server's own identifier is not usable.
  ASSERT_TRUE(client.Handle(1, 50, IDOpt(kServerID), Sender()).ok());
  // Refused because the request just handled made this the acknowledged server identifier.
  EXPECT_EQ(client.Handle(3, id + 1, IDOpt(kServerID), Sender()).message(),
            "invalid_ipv6cp_identifier");
  // Identifier 1 is no longer the current one, yet these codes are fatal: they are not matched
  // against our request.
  for (uint8_t code : {4, 5, 6}) {
    EXPECT_EQ(client.Handle(code, 1, {}, Sender()).message(), "ipv6cp_rejected");
  }
  // An unknown code is ignored without an error.
  EXPECT_TRUE(client.Handle(7, 1, {}, Sender()).ok());
}

// A router advertisement in the form this system's server sends: fe80::1 to ff02::1,
// prefix fdab:739c:8061::/64 (A flag, valid 86400, preferred 14400), optional RDNSS.
struct RA {
  uint8_t hop_limit = 255;
  uint8_t prefix_len = 64;
  uint8_t prefix_flags = 0x40;
  uint32_t valid = 86400;
  uint32_t preferred = 14400;
  IPv6Address prefix{0xfd, 0xab, 0x73, 0x9c, 0x80, 0x61};
  IPv6Address src{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  IPv6Address dst{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<IPv6Address> dns;
  uint32_t dns_lifetime = 1800;
  Bytes extra_options;
  bool break_checksum = false;

  // Most significant byte first: 86400 becomes 00 01 51 80.
  static void Put32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  }
  // Puts the options in a fixed order: prefix, DNS servers, extra options. Lengths and checksum
  // are computed from the changed fields, so a test that alters an address still gets a correct
  // checksum and fails on the address alone.
  Bytes Build() const {
    // The 16 fixed bytes: type 134, code 0 and a checksum left zero until the sum is taken; 0x0708
    // is a router lifetime of 1800 seconds.
    Bytes icmp{134, 0, 0, 0, 64, 0, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0};
    // Length 4 counts units of 8 bytes: 16 bytes of fields and the 16-byte prefix.
    Bytes opt{3, 4, prefix_len, prefix_flags};
    Put32(opt, valid);
    Put32(opt, preferred);
    Put32(opt, 0);
    opt.insert(opt.end(), prefix.begin(), prefix.end());
    icmp.insert(icmp.end(), opt.begin(), opt.end());
    if (!dns.empty()) {
      // One unit for the head and two per address: a single server gives 3, or 24 bytes.
      Bytes r{25, static_cast<uint8_t>(1 + 2 * dns.size()), 0, 0};
      Put32(r, dns_lifetime);
      for (const auto& a : dns) r.insert(r.end(), a.begin(), a.end());
      icmp.insert(icmp.end(), r.begin(), r.end());
    }
    icmp.insert(icmp.end(), extra_options.begin(), extra_options.end());
    uint16_t sum = ICMPv6Checksum(src, dst, icmp);
    // One flipped bit is enough to make the receiver's sum non-zero.
    if (break_checksum) sum ^= 1;
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
    Bytes p{0x60, 0, 0, 0, static_cast<uint8_t>(icmp.size() >> 8), static_cast<uint8_t>(icmp.size()),
            58, hop_limit};
    p.insert(p.end(), src.begin(), src.end());
    p.insert(p.end(), dst.begin(), dst.end());
    p.insert(p.end(), icmp.begin(), icmp.end());
    return p;
  }
};

// Bytes between `head` and the last stay zero; `last` overwrites a sixteenth byte given in `head`.
IPv6Address Addr(std::initializer_list<uint8_t> head, uint8_t last) {
  IPv6Address a{};
  std::copy(head.begin(), head.end(), a.begin());
  a[15] = last;
  return a;
}

TEST_F(IPv6CPTest, ServerAdvertisementGivesAddressesAndDNS) {
  RA ra;
  ra.dns = {Addr({0x20, 0x01, 0x0d, 0xb8}, 0x53)};
  // The packet is sound; it is refused because neither side is acknowledged yet.
  EXPECT_FALSE(client.Addresses(ra.Build()));  // not before both acknowledgements
  Open();
  auto got = client.Addresses(ra.Build());
  ASSERT_TRUE(got);
  // The lower half comes from the client's identifier, copied in next; the server's address ends
  // in ::1 from its own.
  IPv6Address want_local{0xfd, 0xab, 0x73, 0x9c, 0x80, 0x61, 0, 0};
  std::copy(kLocal.begin(), kLocal.end(), want_local.begin() + 8);
  EXPECT_EQ(got->local, want_local);
  EXPECT_EQ(got->peer, Addr({0xfd, 0xab, 0x73, 0x9c, 0x80, 0x61}, 1));
  EXPECT_EQ(client.DNS(), ra.dns);
  // Also addressed to the client's own link-local address.
  ra.dst = Addr({0xfe, 0x80}, 0);
  // Gives fe80::1122:3344:5566:7788, the other accepted destination besides ff02::1.
  std::copy(kLocal.begin(), kLocal.end(), ra.dst.begin() + 8);
  EXPECT_TRUE(client.Addresses(ra.Build()));
}

TEST_F(IPv6CPTest, RefusedAdvertisementsLeaveStateAlone) {
  Open();
  RA good;
  good.dns = {Addr({0x20, 0x01, 0x0d, 0xb8}, 0x53)};
  // Sets a known DNS list, against which the refusals below are compared.
  ASSERT_TRUE(client.Addresses(good.Build()));
  // `change` spoils a fresh packet for its row, so rows do not affect one another. Prefix flags
  // 0x80 are the on-link bit without the autonomous bit 0x40. The two option rows fail after the
  // prefix has already been accepted, so they show that a late fault still refuses the whole
  // packet.
  struct Case {
    const char* name;
    std::function<void(RA&)> change;
  } cases[] = {
      {"hop limit 64", [](RA& r) { r.hop_limit = 64; }},
      {"prefix /48", [](RA& r) { r.prefix_len = 48; }},
      {"no autonomous flag", [](RA& r) { r.prefix_flags = 0x80; }},
      {"preferred above valid", [](RA& r) { r.preferred = r.valid + 1; }},
      {"preferred zero", [](RA& r) { r.preferred = 0; }},
      {"other source", [](RA& r) { r.src[15] = 2; }},
      {"other destination", [](RA& r) { r.dst[15] = 2; }},
      {"bad checksum", [](RA& r) { r.break_checksum = true; }},
      {"option length 0", [](RA& r) { r.extra_options = {1, 0, 0, 0, 0, 0, 0, 0}; }},
      {"option past end", [](RA& r) { r.extra_options = {1, 2, 0, 0, 0, 0, 0, 0}; }},
      {"link-local prefix", [](RA& r) { r.prefix = Addr({0xfe, 0x80}, 0); }},
      {"multicast prefix", [](RA& r) { r.prefix = Addr({0xff, 0x0e}, 0); }},
      {"mapped prefix", [](RA& r) { r.prefix = Addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 0); }},
  };
  for (const Case& c : cases) {
    RA ra;
    // Ends in 0x99 where the good list has 0x53, so a list stored by mistake would show.
    ra.dns = {Addr({0x20, 0x01, 0x0d, 0xb8}, 0x99)};
    c.change(ra);
    EXPECT_FALSE(client.Addresses(ra.Build())) << c.name;
    EXPECT_EQ(client.DNS(), good.dns) << c.name;
  }
  // Truncated and malformed packets.
  Bytes p = good.Build();
  // One byte under the minimum of 56.
  EXPECT_FALSE(client.Addresses(std::span(p).first(55)));
  // Flips the low bit of the payload length's high byte: the stated 72 becomes 328, far more than
  // the packet holds.
  p[4] ^= 1;
  EXPECT_FALSE(client.Addresses(p));
}

TEST_F(IPv6CPTest, FirstPrefixWinsAndDNSListIsBounded) {
  Open();
  RA ra;
  // A second qualifying prefix after the first.
  ra.extra_options = {3, 4, 64, 0x40, 0, 1, 0x51, 0x80, 0, 0, 0x38, 0x40, 0, 0, 0, 0,
                      0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Addresses end in 1 to 20, which is more than the client keeps.
  for (int i = 0; i < 20; ++i) ra.dns.push_back(Addr({0x20, 0x01, 0x0d, 0xb8}, static_cast<uint8_t>(i + 1)));
  ra.dns.push_back(ra.dns[0]);
  ra.dns.push_back(Addr({0xfe, 0x80}, 1));  // link-local: skipped
  auto got = client.Addresses(ra.Build());
  ASSERT_TRUE(got);
  // The built-in prefix comes first in the packet; 0x20 here would mean that the later one had
  // replaced it.
  EXPECT_EQ(got->peer[0], 0xfd);
  ASSERT_EQ(client.DNS().size(), 16u);
  // The first sixteen are kept in order, so index 15 ends in 16.
  EXPECT_EQ(client.DNS()[15][15], 16);
  // RDNSS with lifetime 0 adds nothing; the list is replaced by the empty one.
  RA zero;
  zero.dns = {Addr({0x20, 0x01, 0x0d, 0xb8}, 0x53)};
  zero.dns_lifetime = 0;
  // Accepted for its prefix, which is what lets the empty list replace the sixteen servers.
  ASSERT_TRUE(client.Addresses(zero.Build()));
  EXPECT_TRUE(client.DNS().empty());
}

TEST(IPv6AddressTest, GlobalUnicastHasItsUsualMeaning) {
  EXPECT_TRUE(IsGlobalUnicast(Addr({0xfd, 0xab}, 1)));  // unique-local counts
  EXPECT_TRUE(IsGlobalUnicast(Addr({0x20, 0x01}, 1)));
  EXPECT_FALSE(IsGlobalUnicast(Addr({}, 0)));
  EXPECT_FALSE(IsGlobalUnicast(Addr({}, 1)));
  EXPECT_FALSE(IsGlobalUnicast(Addr({0xff, 0x02}, 1)));
  // febf is the last value inside fe80::/10, and fec0 on the next line is the first one past it.
  EXPECT_FALSE(IsGlobalUnicast(Addr({0xfe, 0xbf}, 1)));
  EXPECT_TRUE(IsGlobalUnicast(Addr({0xfe, 0xc0}, 1)));
}

}  // namespace
}  // namespace velora::ipv6ppp
