/*
 * Pins the digest, HMAC, DES and random primitives to known answers, then runs the MS-CHAPv2
 * functions against the shared sample exchange. In the sample test every step takes the published
 * constants as input, not the result of the step before, so a broken step shows up on its own. The
 * later tests start from the same exchange and vary the response, the hash, the user name, the
 * sizes or the success message to find where acceptance ends.
 */
#include "internal/vpncore/mschapv2.h"

#include <gtest/gtest.h>

#include "internal/vpncore/crypto_primitives.h"
#include "internal/vpncore/mschapv2_sample_test_util.h"
#include "internal/vpncore/hex_test_util.h"

namespace velora::vpncore {
namespace {

using testing::Hex;
using testing::HexArray;

using testing::kAuthChallenge;
using testing::kAuthenticatorResponse;
using testing::kNtHash;
using testing::kNtResponse;
using testing::kPassword;
using testing::kPeerChallenge;
using testing::kUser;

TEST(CryptoPrimitivesTest, KnownAnswers) {
  // Stops the test here when the library is not ready, because the lines below unwrap their
  // results without checking them first.
  ASSERT_TRUE(CryptoReady().ok()) << CryptoReady().message();
  std::string abc = "abc";
  std::span<const uint8_t> abc_bytes(reinterpret_cast<const uint8_t*>(abc.data()), abc.size());
  EXPECT_EQ(DigestMD4({abc_bytes}).value(), HexArray<16>("a448017aaf21d8525fc10ae87aa6729d"));
  EXPECT_EQ(DigestSHA1({abc_bytes}).value(), HexArray<20>("a9993e364706816aba3e25717850c26c9cd0d89d"));
  std::string key = "Jefe", data = "what do ya want for nothing?";  // RFC 4231 case 2
  EXPECT_EQ(HmacSHA256(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()),
                       std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()))
                .value(),
            HexArray<32>("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  // The DES key is given in its 8-byte form with parity already set, the form DesKey produces:
  // 0x13 has three bits set, an odd number.
  auto des_key = HexArray<8>("133457799BBCDFF1");
  auto plain = HexArray<8>("0123456789ABCDEF");
  EXPECT_EQ(EncryptDESBlock(des_key, plain).value(), HexArray<8>("85278D7EC514744A"));
  // Both arrays start as zeros, so a RandomBytes that reported success without writing anything
  // would leave them equal and fail the last check.
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a).ok());
  ASSERT_TRUE(RandomBytes(b).ok());
  EXPECT_NE(a, b);
}

TEST(MsChapV2Test, RfcSampleData) {
  Result<NtHash> hash = NtPasswordHash(kPassword);
  ASSERT_TRUE(hash.ok()) << hash.error().message();
  EXPECT_EQ(*hash, kNtHash);

  // The peer challenge comes first here but second in GenerateNTResponse below. Both are 16 bytes,
  // so swapped arguments would still compile and pass the size checks, and only the expected
  // values would reveal it.
  Result<ChallengeHashBytes> challenge = ChallengeHash(kPeerChallenge, kAuthChallenge, kUser);
  ASSERT_TRUE(challenge.ok());
  EXPECT_EQ(*challenge, HexArray<8>("D02E4386BCE91226"));

  Result<NtResponseBytes> response = GenerateNTResponse(kAuthChallenge, kPeerChallenge, kUser, kNtHash);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(std::vector<uint8_t>(response->begin(), response->end()), kNtResponse);

  Result<std::string> auth =
      GenerateAuthenticatorResponse(kNtHash, kNtResponse, kPeerChallenge, kAuthChallenge, kUser);
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(*auth, kAuthenticatorResponse);
}

TEST(MsChapV2Test, DomainPrefixIsStrippedFromTheChallengeHash) {
  EXPECT_EQ(StripDomain("CORP\\User"), "User");
  // The last backslash decides: cutting at the first one would leave "b\User".
  EXPECT_EQ(StripDomain("a\\b\\User"), "User");
  EXPECT_EQ(StripDomain("User"), "User");
  auto bare = ChallengeHash(kPeerChallenge, kAuthChallenge, "User");
  auto with_domain = ChallengeHash(kPeerChallenge, kAuthChallenge, "CORP\\User");
  ASSERT_TRUE(bare.ok() && with_domain.ok());
  EXPECT_EQ(*bare, *with_domain);
  // The sample response was computed for plain "User", so it can match here only if verification
  // drops the prefix too.
  EXPECT_TRUE(VerifyNTResponse(kAuthChallenge, kPeerChallenge, "CORP\\User", kNtHash, kNtResponse));
}

TEST(MsChapV2Test, VerifyAcceptsOnlyTheExactResponse) {
  EXPECT_TRUE(VerifyNTResponse(kAuthChallenge, kPeerChallenge, kUser, kNtHash, kNtResponse));
  std::vector<uint8_t> last_flipped = kNtResponse;
  // Turns the final 0xDF into 0xDE, so a comparison that missed the last byte or the lowest bit
  // would wrongly accept it.
  last_flipped.back() ^= 0x01;
  EXPECT_FALSE(VerifyNTResponse(kAuthChallenge, kPeerChallenge, kUser, kNtHash, last_flipped));
  // The 23 bytes that remain all match, so only the length can cause the refusal.
  std::vector<uint8_t> short_response(kNtResponse.begin(), kNtResponse.end() - 1);
  EXPECT_FALSE(VerifyNTResponse(kAuthChallenge, kPeerChallenge, kUser, kNtHash, short_response));
  NtHash other_hash = NtPasswordHash("wrongPass").value();
  EXPECT_FALSE(VerifyNTResponse(kAuthChallenge, kPeerChallenge, kUser, other_hash, kNtResponse));
  // The name enters the response through the challenge hash, so another name must fail even with
  // the right NT hash.
  EXPECT_FALSE(VerifyNTResponse(kAuthChallenge, kPeerChallenge, "Other", kNtHash, kNtResponse));
}

TEST(MsChapV2Test, BadSizesAreRefused) {
  // Each value is one step outside its limit: 15 bytes against the required 16, and 257 characters
  // against the maximum of 256. The 256-character name further down shows that the limit itself is
  // allowed.
  std::vector<uint8_t> fifteen(15, 0);
  std::string long_name(257, 'u');
  EXPECT_TRUE(GenerateNTResponse(fifteen, kPeerChallenge, kUser, kNtHash).error().Is(kErrInvalidInput));
  EXPECT_TRUE(GenerateNTResponse(kAuthChallenge, fifteen, kUser, kNtHash).error().Is(kErrInvalidInput));
  EXPECT_TRUE(GenerateNTResponse(kAuthChallenge, kPeerChallenge, "", kNtHash).error().Is(kErrInvalidInput));
  EXPECT_TRUE(GenerateNTResponse(kAuthChallenge, kPeerChallenge, long_name, kNtHash).error().Is(kErrInvalidInput));
  EXPECT_TRUE(GenerateNTResponse(kAuthChallenge, kPeerChallenge, std::string(256, 'u'), kNtHash).ok());
  // Here the 15 bytes stand in for the NT-Response, which must have 24.
  EXPECT_FALSE(GenerateAuthenticatorResponse(kNtHash, fifteen, kPeerChallenge, kAuthChallenge, kUser).ok());
}

TEST(MsChapV2Test, CheckAuthenticatorResponseCases) {
  struct Case {
    std::string message;
    bool accepted;
  };
  // The digits may be in either case but the leading "S" may not, text after the 40th digit is
  // ignored, and a missing digit or a "Z" in a digit's place refuses the message.
  const Case cases[] = {
      {kAuthenticatorResponse, true},
      {"S=407a5589115fd0d6209f510fe9c04566932cda56", true},  // lower case
      {kAuthenticatorResponse + " M=Access granted", true},
      {"S=407A5589115FD0D6209F510FE9C04566932CDA57", false},  // last digit differs
      {"S=407A5589115FD0D6209F510FE9C04566932CDA5", false},   // 39 digits
      {"s=407A5589115FD0D6209F510FE9C04566932CDA56", false},
      {"S=407A5589115FD0D6209F510FE9C04566932CDAZ6", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckAuthenticatorResponse(c.message, kNtHash, kNtResponse, kPeerChallenge, kAuthChallenge, kUser),
              c.accepted)
        << c.message;
  }
}

TEST(MsChapV2Test, DesKeyHasOddParityAndSpreadsBits) {
  std::array<uint8_t, 7> all_ones;
  all_ones.fill(0xFF);
  std::array<uint8_t, 8> key = DesKey(all_ones);
  for (uint8_t b : key) EXPECT_EQ(b, 0xFE);  // seven key bits set: parity already odd
  std::array<uint8_t, 7> zero{};
  // With no key bits set, the parity bit has to supply the single one, which gives 0x01.
  for (uint8_t b : DesKey(zero)) EXPECT_EQ(b, 0x01);
  std::array<uint8_t, 7> sample = {0x44, 0xEB, 0xBA, 0x8D, 0x53, 0x12, 0xB8};
  std::array<uint8_t, 8> expanded = DesKey(sample);
  for (uint8_t b : expanded) EXPECT_EQ(__builtin_popcount(b) % 2, 1);
  EXPECT_EQ(expanded[0] & 0xFE, 0x44);
  // The second group is the last bit of 0x44 followed by the top six bits of 0xEB. That is 0 from
  // the first and 0x75 from the shift, or 0x74 once the parity bit is masked off.
  EXPECT_EQ(expanded[1] & 0xFE, ((0x44 << 7) | (0xEB >> 1)) & 0xFE);
}

}  // namespace
}  // namespace velora::vpncore
