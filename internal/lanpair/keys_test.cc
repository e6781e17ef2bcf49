/*
 * Tests the key rule and the seed derivation against fixed Ed25519 values, written as hex and
 * turned into bytes by Hex. One table drives ValidPublicKey through accepted keys, small-order
 * points, non-canonical encodings and wrong lengths; a separate case takes a y that has no point
 * on the curve. The last test derives a private key from a known seed and compares both of its
 * halves.
 */
#include "internal/lanpair/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velora::lanpair {
namespace {

// Two digits make one byte. A lone last digit is dropped, and an empty string gives an empty
// vector, which serves the row for an empty key.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// A seed and public key pair of the Ed25519 test vectors.
const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* kPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(LanPairKeys, KeyRuleTable) {
  struct Case {
    const char* name;
    std::string hex;
    bool valid;
  };
  // Encodings are little-endian: p = 2^255-19 starts with ed and ends with 7f, so ec in the first
  // byte means p-1. The signed rows set only the top bit of the last byte, as when 7a becomes fa
  // or 05 becomes 85, and must fail like their unsigned twins.
  const std::vector<Case> cases = {
      {"test vector key", kPublic, true},
      {"key 2 of the vectors", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", true},
      {"all zero (order 4)", std::string(64, '0'), false},
      {"identity y=1", "01" + std::string(62, '0'), false},
      {"order 2, y=p-1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"order 2 with sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"order 4 with sign bit", std::string(62, '0') + "80", false},
      {"order 8 a", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", false},
      {"order 8 a signed", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", false},
      {"order 8 b", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", false},
      {"order 8 b signed", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", false},
      {"non-canonical y=p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"non-canonical y=p+1 (identity)", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"non-canonical y=2^255-1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"31 bytes", std::string(kPublic).substr(0, 62), false},
      {"33 bytes", std::string(kPublic) + "00", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidPublicKey(Hex(c.hex)), c.valid) << c.name;
}

TEST(LanPairKeys, NotOnCurveRefused) {
  // y = 2: (y^2-1)/(d y^2+1) is not a square mod p, so no point has this y.
  std::vector<uint8_t> key(32, 0);
  key[0] = 2;
  EXPECT_FALSE(ValidPublicKey(key));
}

TEST(LanPairKeys, PrivateKeyFromSeedMatchesVector) {
  Result<PrivateKey> key = PrivateKeyFromSeed(Hex(kSeed));
  ASSERT_TRUE(key.ok()) << key.error().message();
  const PublicKey pub = PublicKeyOf(*key);
  EXPECT_EQ(std::vector<uint8_t>(pub.begin(), pub.end()), Hex(kPublic));
  EXPECT_EQ(std::vector<uint8_t>(key->begin(), key->begin() + 32), Hex(kSeed));
  // A seed one byte short is an error; it is not padded.
  EXPECT_FALSE(PrivateKeyFromSeed(std::vector<uint8_t>(31, 1)).ok());
}

}  // namespace
}  // namespace velora::lanpair
