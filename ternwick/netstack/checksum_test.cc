/*
 * Checks the checksum functions against a plain reference that adds one 16-bit word at a time.
 * Random buffers and hand-built pseudo-headers go through both, and the results are compared only
 * after ChecksumFinish, because two running sums can differ in how far they are folded and still
 * stand for the same checksum.
 */
#include "ternwick/netstack/checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace velora::netstack {
namespace {

// The definition: 16-bit big-endian words (an odd last byte padded), end-around carry.
uint32_t Definition(uint32_t sum, std::span<const uint8_t> b) {
  // 64 bits, because a start of 0xffffffff overflows 32 bits with the first nonzero word.
  uint64_t s = sum;
  size_t i = 0;
  // Testing i + 1 rather than size() - 1 keeps an empty span from wrapping around. With three
  // bytes, the loop takes one word and leaves i = 2 for the padded byte.
  for (; i + 1 < b.size(); i += 2) s += (uint32_t{b[i]} << 8) | b[i + 1];
  if (i < b.size()) s += uint32_t{b[i]} << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint32_t(s);
}

TEST(ChecksumTest, WordWiseSumMatchesTheDefinition) {
  const uint8_t rfc1071[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(ChecksumFinish(ChecksumAdd(0, rfc1071)), 0x220d);  // the sum 0xddf2 of RFC 1071
  std::mt19937 rng(7);
  // The fixed seed makes a failure repeatable; lengths run from 0 to 1599, odd ones included.
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bytes(rng() % 1600);
    // Runs of 0xff make the end-around carries matter.
    for (auto& b : bytes) b = rng() % 4 == 0 ? 0xff : uint8_t(rng());
    const uint32_t start = round % 3 == 0 ? 0xffffffffu : uint32_t(rng());
    ASSERT_EQ(ChecksumFinish(ChecksumAdd(start, bytes)), ChecksumFinish(Definition(start, bytes)))
        << bytes.size() << " bytes";
  }
  const std::vector<uint8_t> largest(65535, 0xff);
  EXPECT_EQ(ChecksumFinish(ChecksumAdd(0xffffffffu, largest)), ChecksumFinish(Definition(0xffffffffu, largest)));
}

TEST(ChecksumTest, PseudoHeaderSumMatchesTheDefinition) {
  const Address v4a = Address::Parse("198.51.100.255"), v4b = Address::Parse("255.255.0.1");
  const Address v6a = Address::Parse("ffff:ff00::1"), v6b = Address::Parse("2001:db8:ffff::ffff");
  struct Case {
    Address src, dst;
    uint8_t protocol;
    uint32_t length;
    std::vector<uint8_t> header;  // as RFC 793 and RFC 8200 lay it out
  };
  const Case cases[] = {
      {v4a, v4b, 6, 0x05dc, {198, 51, 100, 255, 255, 255, 0, 1, 0, 6, 0x05, 0xdc}},
      {v4b, v4a, 17, 0xffff, {255, 255, 0, 1, 198, 51, 100, 255, 0, 17, 0xff, 0xff}},
      {v6a, v6b, 58, 0x0001ffff, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> header = c.header;
    if (header.empty()) {
      header.insert(header.end(), c.src.span().begin(), c.src.span().end());
      header.insert(header.end(), c.dst.span().begin(), c.dst.span().end());
      // 16 + 16 + 4 + 3 + 1 = 40 bytes; the length 0x0001ffff needs its upper two bytes.
      header.insert(header.end(), {uint8_t(c.length >> 24), uint8_t(c.length >> 16), uint8_t(c.length >> 8),
                                   uint8_t(c.length), 0, 0, 0, c.protocol});
    }
    EXPECT_EQ(ChecksumFinish(PseudoHeaderSum(c.src, c.dst, c.protocol, c.length)),
              ChecksumFinish(Definition(0, header)))
        << c.src.ToString() << " -> " << c.dst.ToString();
  }
}

}  // namespace
}  // namespace velora::netstack
