/*
 * Exercises frame decoding and encoding, packet and option parsing, and the address type, mostly
 * with short byte strings whose results can be worked out by hand. Rejected frames and option
 * lists are also checked for the exact error value, not just for failure.
 */
#include "ternwick/internal/ppp/frame.h"

#include <gtest/gtest.h>

#include "ternwick/internal/ppp/errors.h"
#include "ternwick/internal/ppp/ip_address.h"

namespace velora::ternwick::ppp {
namespace {

TEST(PppFrameTest, Decode) {
  struct Case {
    Bytes in;
    bool ok;
    uint16_t protocol;
    Bytes payload;
  };
  // Accepted, in order: the full header, no address and control bytes, a one-byte protocol, and a
  // protocol with no payload. Rejected: an even second protocol byte, an even byte with nothing
  // after it, a header alone, and no bytes.
  const Case cases[] = {
      {{0xFF, 0x03, 0xC0, 0x21, 0x01, 0x02}, true, 0xC021, {0x01, 0x02}},
      {{0xC0, 0x21, 0x01, 0x02}, true, 0xC021, {0x01, 0x02}},
      {{0x21, 0x45, 0x00}, true, 0x0021, {0x45, 0x00}},
      {{0xFF, 0x03, 0x21}, true, 0x0021, {}},
      {{0x00, 0x00, 0x01}, false, 0, {}},
      {{0xC0}, false, 0, {}},
      {{0xFF, 0x03}, false, 0, {}},
      {{}, false, 0, {}},
  };
  for (const Case& c : cases) {
    Result<Frame> f = Decode(c.in);
    ASSERT_EQ(f.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(f.error().Is(kErrProtocolRejected));
      continue;
    }
    EXPECT_EQ(f->Protocol, c.protocol);
    EXPECT_EQ(f->Payload, c.payload);
  }
  EXPECT_EQ(Encode(Frame{0x0021, {0x45}}), (Bytes{0xFF, 0x03, 0x00, 0x21, 0x45}));
}

TEST(PppFrameTest, PacketsAndOptions) {
  Result<Packet> p = ParsePacket(Bytes{0x01, 0x07, 0x00, 0x06, 0xAA, 0xBB, 0xCC});  // trailing byte ignored
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Data, (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(p->ToBytes(), (Bytes{0x01, 0x07, 0x00, 0x06, 0xAA, 0xBB}));
  // The three refusals are a packet shorter than its header, a length of 3 that doesn't cover the
  // header, and a length of 5 with only 4 bytes present.
  EXPECT_FALSE(ParsePacket(Bytes{0x01, 0x07, 0x00}).ok());
  EXPECT_FALSE(ParsePacket(Bytes{0x01, 0x07, 0x00, 0x03}).ok());
  EXPECT_FALSE(ParsePacket(Bytes{0x01, 0x07, 0x00, 0x05}).ok());

  // Type 1 with the value 05 DC, then type 7 with length 2 and so no value.
  Result<std::vector<Option>> o = Options(Bytes{0x01, 0x04, 0x05, 0xDC, 0x07, 0x02});
  ASSERT_TRUE(o.ok());
  ASSERT_EQ(o->size(), 2u);
  EXPECT_EQ(EncodeOptions(*o), (Bytes{0x01, 0x04, 0x05, 0xDC, 0x07, 0x02}));
  EXPECT_TRUE(Options(Bytes{}).ok());
  // In order: a type without a length, a length below 2, a length of 5 in four bytes, and type 7
  // twice.
  for (Bytes bad : {Bytes{0x01}, Bytes{0x01, 0x01}, Bytes{0x01, 0x05, 0x00, 0x00}, Bytes{0x07, 0x02, 0x07, 0x02}}) {
    EXPECT_TRUE(Options(bad).error().Is(kErrProtocolRejected));
  }
}

TEST(IPAddressTest, ParseAndClassify) {
  EXPECT_EQ(IPAddress::Parse("10.0.0.2"), IPAddress::V4(10, 0, 0, 2));
  EXPECT_FALSE(IPAddress::Parse("10.0.0").has_value());
  EXPECT_FALSE(IPAddress::Parse("host").has_value());
  EXPECT_TRUE(IPAddress::Parse("2001:db8::53")->IsGlobalUnicastV6());
  // Unique local addresses count as global here; only the kinds in the next loop are excluded.
  EXPECT_TRUE(IPAddress::Parse("fd00::1")->IsGlobalUnicastV6());
  for (const char* not_global : {"::", "::1", "fe80::1", "ff02::1"}) {
    EXPECT_FALSE(IPAddress::Parse(not_global)->IsGlobalUnicastV6()) << not_global;
  }
  EXPECT_TRUE(IPAddress::Parse("::ffff:1.2.3.4")->IsV4MappedV6());
  EXPECT_EQ(IPAddress::Parse("fe80::1%eth0")->zone, "eth0");
}

}  // namespace
}  // namespace velora::ternwick::ppp
