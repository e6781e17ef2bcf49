/*
 * Builds DNS messages by hand and checks which ones the filter refuses, passes or shortens. The
 * helpers stack: a query is made first, an EDNS0 record may be appended to it, and the result may
 * be framed for a stream. They deliberately do not validate their input, so a test can make a
 * message whose counts, labels or lengths are wrong.
 */
#include "ternwick/physical/classic_dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velora::ternwick::physical {
namespace {

using Bytes = std::vector<uint8_t>;

// A query with one question for `name` (dotted), the given type and class, and the
// given section counts (the question count is always written as `qdcount`).
Bytes query(const std::string& name, uint16_t qtype, uint16_t qclass = 1, uint16_t qdcount = 1, uint16_t ancount = 0,
            uint16_t arcount = 0, uint8_t flags0 = 0x01) {
  // The counts are written as given and no matching records are added, so a message may claim two
  // questions and carry one.
  Bytes m = {0x12, 0x34, flags0, 0x00, static_cast<uint8_t>(qdcount >> 8), static_cast<uint8_t>(qdcount),
             static_cast<uint8_t>(ancount >> 8), static_cast<uint8_t>(ancount), 0, 0,
             static_cast<uint8_t>(arcount >> 8), static_cast<uint8_t>(arcount)};
  size_t start = 0;
  // A trailing dot leaves an empty last label, which is skipped so that the root byte is written
  // once. Label lengths are not limited: 64 characters give a length byte of 64.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const std::string label = name.substr(start, dot - start);
    if (!label.empty()) {
      m.push_back(static_cast<uint8_t>(label.size()));
      m.insert(m.end(), label.begin(), label.end());
    }
    start = dot + 1;
  }
  m.push_back(0);
  m.insert(m.end(), {static_cast<uint8_t>(qtype >> 8), static_cast<uint8_t>(qtype), static_cast<uint8_t>(qclass >> 8),
                     static_cast<uint8_t>(qclass)});
  return m;
}

// The rdlength is only a number in the record; a caller that sets it must append the data itself.
Bytes opt(uint16_t payload, uint8_t ext = 0, uint8_t version = 0, uint16_t flags = 0, uint16_t rdlength = 0) {
  return {0,
          0,
          41,
          static_cast<uint8_t>(payload >> 8),
          static_cast<uint8_t>(payload),
          ext,
          version,
          static_cast<uint8_t>(flags >> 8),
          static_cast<uint8_t>(flags),
          static_cast<uint8_t>(rdlength >> 8),
          static_cast<uint8_t>(rdlength)};
}

// The additional count goes up by one per call, so two nested calls give a count of 2.
Bytes withOpt(Bytes q, const Bytes& record) {
  q[11] = static_cast<uint8_t>(q[11] + 1);
  q.insert(q.end(), record.begin(), record.end());
  return q;
}

// The delta changes only the prefix: a 29-byte message with delta 1 is announced as 30. A negative
// delta works too, since the unsigned sum wraps back to the smaller size.
Bytes framed(const Bytes& m, int delta = 0) {
  const size_t n = m.size() + static_cast<size_t>(delta);
  Bytes out = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

TEST(ClassicDNSQueryTest, RefusalsTable) {
  const Bytes a = query("example.com", 1);
  // One byte below the 17-byte minimum.
  Bytes shortMessage(a.begin(), a.begin() + 16);
  Bytes pointer = a;
  // Byte 12 is the first label length, and 0xC0 reads as 192, well over 63.
  pointer[12] = 0xC0;
  const std::string longLabel(64, 'x');
  std::string longName;
  // Each label takes 61 bytes, so the sixth position is at offset 305, past the limit of 254. The
  // labels themselves are legal, which is why the refusal is for the question and not the name.
  for (int i = 0; i < 5; ++i) longName += std::string(60, 'a' + i) + ".";
  Bytes twoAdditional = withOpt(withOpt(a, opt(1232)), opt(1232));
  Bytes trailing = a;
  trailing.push_back(0);
  // The record announces 4 bytes of data and the next line supplies them, so the message is
  // consistent and is refused for carrying an option, not for being cut short.
  Bytes withOption = withOpt(a, opt(1232, 0, 0, 0, 4));
  withOption.insert(withOption.end(), {0, 10, 0, 0});
  struct row {
    const char* name;
    Bytes message;
    Error want;
  } rows[] = {
      {"16 bytes", shortMessage, kErrUnsupportedDNSQuery},
      {"response", query("example.com", 1, 1, 1, 0, 0, 0x81), kErrUnsupportedDNSQuery},
      {"two questions", query("example.com", 1, 1, 2), kErrUnsupportedDNSQuery},
      {"an answer", query("example.com", 1, 1, 1, 1), kErrUnsupportedDNSQuery},
      {"64-byte label", query(longLabel + ".com", 1), kErrInvalidDNSName},
      {"compression pointer", pointer, kErrInvalidDNSName},
      {"name over 255 bytes", query(longName, 1), kErrInvalidDNSQuestion},
      {"MX", query("example.com", 15), kErrDNSRequiresAddressQuestion},
      {"class CH", query("example.com", 1, 3), kErrInvalidDNSQuestion},
      {"payload 511", withOpt(a, opt(511)), kErrUnsupportedDNSExtension},
      {"DNSSEC OK", withOpt(a, opt(1232, 0, 0, 0x8000)), kErrUnsupportedDNSExtension},
      {"version 1", withOpt(a, opt(1232, 0, 1)), kErrUnsupportedDNSExtension},
      {"one option", withOption, kErrUnsupportedDNSExtension},
      {"second additional", twoAdditional, kErrUnsupportedDNSExtension},
      {"trailing byte", trailing, kErrUnsupportedDNSExtension},
  };
  for (const row& r : rows) {
    auto got = classicDNSQuery(r.message);
    // Stops the test if a message got through, since the next line needs an error to read.
    ASSERT_FALSE(got.ok()) << r.name;
    EXPECT_TRUE(got.error().Is(r.want)) << r.name << ": " << got.error().message();
  }
}

TEST(ClassicDNSQueryTest, PlainQueriesPassAndEDNSIsStripped) {
  // Types 1 and 28 are A and AAAA, the two the filter accepts.
  for (uint16_t type : {uint16_t{1}, uint16_t{28}}) {
    const Bytes q = query("example.com", type);
    auto got = classicDNSQuery(q);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, q);
  }
  const Bytes a = query("example.com", 1);
  const Bytes edns = withOpt(a, opt(1232));
  auto stripped = classicDNSQuery(edns);
  ASSERT_TRUE(stripped.ok());
  // Equality with the plain query shows that the count went back to 0 as well as that the record
  // is gone.
  EXPECT_EQ(*stripped, a);
  EXPECT_EQ(edns.size(), a.size() + 11);  // the caller's bytes are untouched
}

TEST(ClassicDNSWireTest, StreamFramingIsCheckedAndRewritten) {
  const Bytes a = query("example.com", 1);
  const Bytes edns = withOpt(a, opt(1232));
  auto wire = classicDNSWireBytes(framed(edns), true);
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(*wire, framed(a));
  // The new prefix says 29, and adding the 11 bytes of the removed record gives the original 40.
  EXPECT_EQ(((*wire)[0] << 8 | (*wire)[1]) + 11, static_cast<int>(edns.size()));

  auto overclaim = classicDNSWireBytes(framed(a, 1), true);
  ASSERT_FALSE(overclaim.ok());
  EXPECT_TRUE(overclaim.error().Is(kErrInvalidDNSFraming));
  // A single byte cannot hold the prefix, so it must be refused before the prefix is read.
  auto tiny = classicDNSWireBytes(Bytes{0}, true);
  EXPECT_TRUE(tiny.error().Is(kErrInvalidDNSFraming));

  // A datagram is stripped in the same way but gains no prefix.
  auto datagram = classicDNSWireBytes(edns, false);
  ASSERT_TRUE(datagram.ok());
  EXPECT_EQ(*datagram, a);
}

}  // namespace
}  // namespace velora::ternwick::physical
