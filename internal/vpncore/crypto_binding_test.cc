/*
 * Tests that BuildCallConnected and VerifyBinding agree on one message, and that the verifier
 * turns down near misses. The first test rebuilds the key and the MAC from their definitions with
 * HmacSHA256, so it does not rest on the verifier alone. The second starts from a good message and
 * spoils one input at a time. Both draw on the nonce, certificate hash and HLAK held by the
 * fixture.
 */
#include "internal/vpncore/crypto_binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/vpncore/hex_test_util.h"

namespace velora::vpncore {
namespace {

// Consecutive values make a shifted or swapped field visible: the fixture's ranges 0x10 to 0x2F,
// 0x40 to 0x5F and 0x80 to 0x9F do not overlap.
std::array<uint8_t, 32> Filled(uint8_t start) {
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(start + i);
  return out;
}

class CryptoBindingTest : public ::testing::Test {
 protected:
  std::array<uint8_t, 32> nonce_ = Filled(0x10);
  std::array<uint8_t, 32> cert_hash_ = Filled(0x40);
  std::array<uint8_t, 32> hlak_ = Filled(0x80);
};

TEST_F(CryptoBindingTest, BuiltMessageHasTheLayoutAndVerifies) {
  Result<CallConnectedBytes> message = BuildCallConnected(nonce_, cert_hash_, hlak_);
  ASSERT_TRUE(message.ok()) << message.error().message();
  EXPECT_TRUE(std::equal(kCallConnectedPrefix.begin(), kCallConnectedPrefix.end(), message->begin()));
  EXPECT_TRUE(std::equal(nonce_.begin(), nonce_.end(), message->begin() + 16));
  EXPECT_TRUE(std::equal(cert_hash_.begin(), cert_hash_.end(), message->begin() + 48));

  // The MAC is HMAC-SHA256 keyed with the CMK over the message with a zeroed MAC field.
  Sha256Digest cmk = CompoundMacKey(hlak_).value();
  std::string seed = "SSTP inner method derived CMK";
  // The explicit length 3 keeps the zero byte, at which a plain C string would end. With the 29
  // characters of text the seed has 32 bytes.
  seed += std::string("\x20\x00\x01", 3);
  EXPECT_EQ(cmk, HmacSHA256(hlak_, std::span(reinterpret_cast<const uint8_t*>(seed.data()), seed.size())).value());
  CallConnectedBytes zeroed = *message;
  // The MAC covers all 112 bytes, so its own field at 80 to 111 has to be zeroed before the MAC
  // can be recomputed.
  std::fill_n(zeroed.begin() + 80, 32, 0);
  Sha256Digest mac = HmacSHA256(cmk, zeroed).value();
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), message->begin() + 80));

  EXPECT_TRUE(VerifyBinding(*message, nonce_, cert_hash_, hlak_));
}

TEST_F(CryptoBindingTest, RefusedMessages) {
  const CallConnectedBytes good = BuildCallConnected(nonce_, cert_hash_, hlak_).value();
  struct Case {
    std::string name;
    std::function<void(std::vector<uint8_t>& msg, std::vector<uint8_t>& nonce,
                       std::vector<uint8_t>& cert, std::vector<uint8_t>& hlak)>
        change;
  };
  using V = std::vector<uint8_t>;
  // A case edits either the message or a value the verifier expects, so a mismatch is tried from
  // both sides.
  const Case cases[] = {
      {"SHA-1 hash protocol", [](V& m, V&, V&, V&) { m[15] = 0x01; }},
      {"second attribute", [](V& m, V&, V&, V&) { m[7] = 0x02; }},
      {"length 113", [](V& m, V&, V&, V&) { m.push_back(0); }},
      {"length 111", [](V& m, V&, V&, V&) { m.pop_back(); }},
      {"header length field", [](V& m, V&, V&, V&) { m[3] = 0x71; }},
      {"other message type", [](V& m, V&, V&, V&) { m[5] = 0x03; }},
      {"reserved byte set", [](V& m, V&, V&, V&) { m[13] = 0x01; }},
      {"different nonce expected", [](V&, V& n, V&, V&) { n[31] ^= 1; }},
      {"different certificate hash expected", [](V&, V&, V& c, V&) { c[0] ^= 1; }},
      {"different HLAK", [](V&, V&, V&, V& h) { h[5] ^= 1; }},
      {"MAC changed", [](V& m, V&, V&, V&) { m[111] ^= 1; }},
      {"nonce in message changed", [](V& m, V&, V&, V&) { m[16] ^= 1; }},
      {"short nonce", [](V&, V& n, V&, V&) { n.pop_back(); }},
      {"short HLAK", [](V&, V&, V&, V& h) { h.pop_back(); }},
  };
  for (const Case& c : cases) {
    // Fresh copies keep one case from affecting the next, and vectors, unlike arrays, let a case
    // change a length.
    V msg(good.begin(), good.end()), nonce(nonce_.begin(), nonce_.end());
    V cert(cert_hash_.begin(), cert_hash_.end()), hlak(hlak_.begin(), hlak_.end());
    c.change(msg, nonce, cert, hlak);
    EXPECT_FALSE(VerifyBinding(msg, nonce, cert, hlak)) << c.name;
  }
}

}  // namespace
}  // namespace velora::vpncore
