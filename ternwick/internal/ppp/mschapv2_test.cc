/*
 * Checks the verifier-based MS-CHAPv2 functions against a published sample exchange, then against
 * bad sizes and a tampered binding message. Each test parses the same verifier, and the later ones
 * feed its hash into the other functions as the exit would. The sample values fix the argument
 * order as well as the results, since both challenges have the same length.
 */
#include "ternwick/internal/ppp/mschapv2.h"

#include <gtest/gtest.h>

#include "internal/vpncore/crypto_binding.h"
#include "internal/vpncore/hex_test_util.h"
#include "ternwick/internal/ppp/errors.h"

namespace velora::ternwick::ppp {
namespace {

using vpncore::testing::Hex;
using vpncore::testing::HexArray;

// The sample exchange of RFC 2759 section 9.2 and RFC 3079 section 3.5.2.
const std::string kVerifier = "nt-hash:44ebba8d5312b8d611474411f56989ae";
const std::vector<uint8_t> kAuthChallenge = Hex("5B5D7C7D7B3F2F3E3C2C602132262628");
const std::vector<uint8_t> kPeerChallenge = Hex("21402324255E262A28295F2B3A337C7E");
const std::vector<uint8_t> kNtResponse = Hex("82309ECD8D708B5EA08FAA3981CD83544233114A3D85D6DF");

TEST(ExitMsChapV2Test, VerifierParsing) {
  Result<NtHash> hash = ParseVerifier(kVerifier);
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(*hash, HexArray<16>("44EBBA8D5312B8D611474411F56989AE"));
  EXPECT_TRUE(ParseVerifier("nt-hash:44EBBA8D5312B8D611474411F56989AE").ok());
  // The last hexadecimal case has the right length and prefix, so it gets as far as the digit loop
  // and fails on its final character. The wrong digit counts fail on length alone.
  const std::string refused[] = {
      "NT-HASH:44ebba8d5312b8d611474411f56989ae",   // prefix in capitals
      "nt-hash:44ebba8d5312b8d611474411f56989a",    // 31 digits
      "nt-hash:44ebba8d5312b8d611474411f56989aef",  // 33 digits
      "nt-hash:44ebba8d5312b8d611474411f56989ag",   // not hexadecimal
      "",
  };
  for (const std::string& v : refused) EXPECT_TRUE(ParseVerifier(v).error().Is(kErrAuthenticationFailed)) << v;
}

TEST(ExitMsChapV2Test, RfcSampleFromTheVerifier) {
  NtHash hash = ParseVerifier(kVerifier).value();
  Result<NtResponseBytes> response = NTResponse(kPeerChallenge, kAuthChallenge, "User", hash);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(std::vector<uint8_t>(response->begin(), response->end()), kNtResponse);
  EXPECT_TRUE(Verify(kPeerChallenge, kAuthChallenge, kNtResponse, hash, "User"));
  // A domain in front of the name does not change the response, so the same 24 bytes must verify
  // with or without it.
  EXPECT_TRUE(Verify(kPeerChallenge, kAuthChallenge, kNtResponse, hash, "DOMAIN\\User"));
  // Both challenges are 16 bytes, so no size check can notice the exchange; only the computed
  // response differs.
  EXPECT_FALSE(Verify(kAuthChallenge, kPeerChallenge, kNtResponse, hash, "User"));  // swapped challenges
  EXPECT_EQ(AuthenticatorResponse(kPeerChallenge, kAuthChallenge, kNtResponse, hash, "User").value(),
            "S=407A5589115FD0D6209F510FE9C04566932CDA56");
  EXPECT_EQ(MasterKey(kNtResponse, hash).value(), HexArray<16>("FD982C0A01EF01EEF23CFF82CD8C8057"));
  HlakBytes hlak = HLAK(kNtResponse, hash).value();
  // The expected value has 16 bytes, so the comparison covers the part of the HLAK from byte 16
  // on.
  EXPECT_EQ(std::vector<uint8_t>(hlak.begin() + 16, hlak.end()), Hex("8B7CDC149B993A1BA118CB153F56DCCB"));
}

TEST(ExitMsChapV2Test, BadSizesGiveAuthenticationFailed) {
  NtHash hash = ParseVerifier(kVerifier).value();
  // One buffer serves as a challenge that is a byte short of 16 and as an NT-Response that is
  // short of 24.
  std::vector<uint8_t> short_challenge(15);
  EXPECT_TRUE(NTResponse(short_challenge, kAuthChallenge, "User", hash).error().Is(kErrAuthenticationFailed));
  // 257 is one byte over the longest user name accepted.
  EXPECT_TRUE(NTResponse(kPeerChallenge, kAuthChallenge, std::string(257, 'u'), hash).error().Is(kErrAuthenticationFailed));
  EXPECT_TRUE(AuthenticatorResponse(kPeerChallenge, kAuthChallenge, short_challenge, hash, "User")
                  .error().Is(kErrAuthenticationFailed));
  EXPECT_TRUE(MasterKey(short_challenge, hash).error().Is(kErrAuthenticationFailed));
  EXPECT_TRUE(HLAK(short_challenge, hash).error().Is(kErrAuthenticationFailed));
  // Verify has no error to return, so a wrong size shows up as a plain mismatch.
  EXPECT_FALSE(Verify(kPeerChallenge, kAuthChallenge, short_challenge, hash, "User"));
}

TEST(ExitMsChapV2Test, BindingWithTheSessionKey) {
  NtHash hash = ParseVerifier(kVerifier).value();
  HlakBytes hlak = HLAK(kNtResponse, hash).value();
  std::array<uint8_t, 32> nonce{}, cert{};
  nonce.fill(0x5A);
  cert.fill(0xC3);
  // Message and check use the same nonce, certificate hash and HLAK, so the first verification
  // must succeed.
  vpncore::CallConnectedBytes message = vpncore::BuildCallConnected(nonce, cert, hlak).value();
  EXPECT_TRUE(VerifyBinding(message, nonce, cert, hlak));
  // Only the finished message changes here; the three other inputs still agree, so the refusal
  // comes from this byte.
  message[15] = 0x01;  // SHA-1
  EXPECT_FALSE(VerifyBinding(message, nonce, cert, hlak));
}

}  // namespace
}  // namespace velora::ternwick::ppp
