/*
 * Checks the key derivation against known values, then checks that the stages fit together. The
 * master key and start keys are compared with fixed constants, the HLAK is split into its halves,
 * and the client's keys are matched with the server's. The last test covers an NT-Response of the
 * wrong length.
 */
#include "internal/vpncore/mppe_keys.h"

#include <gtest/gtest.h>

#include "internal/vpncore/mschapv2_sample_test_util.h"
#include "internal/vpncore/hex_test_util.h"

namespace velora::vpncore {
namespace {

using testing::Hex;
using testing::HexArray;

// RFC 3079 section 3.5.2 (128-bit keys), same exchange as RFC 2759's sample.
using testing::kNtHash;
using testing::kNtResponse;
const MasterKeyBytes kMasterKey = HexArray<16>("FD982C0A01EF01EEF23CFF82CD8C8057");
// The RFC's SendStartKey128 is the server's send key (Magic3).
const StartKey kServerSendStartKey = HexArray<16>("8B7CDC149B993A1BA118CB153F56DCCB");
// The other direction (Magic2), computed independently with Python's hashlib.
const StartKey kClientSendStartKey = HexArray<16>("D5F0E9521E3EA9589645E86051C82226");

TEST(MppeKeysTest, RfcSampleMasterKeyAndStartKey) {
  Result<MasterKeyBytes> master = MasterKey(kNtHash, kNtResponse);
  ASSERT_TRUE(master.ok()) << master.error().message();
  EXPECT_EQ(*master, kMasterKey);
  // Starts from the expected constant rather than the computed master key, so a fault in one stage
  // does not hide in the next.
  Result<StartKey> server_send = AsymmetricStartKey(kMasterKey, KeyDirection::kClientReceiveServerSend);
  ASSERT_TRUE(server_send.ok());
  EXPECT_EQ(*server_send, kServerSendStartKey);
  EXPECT_EQ(AsymmetricStartKey(kMasterKey, KeyDirection::kClientSendServerReceive).value(), kClientSendStartKey);
}

TEST(MppeKeysTest, HlakHalvesAreTheTwoStartKeysAndEndsAgree) {
  Result<HlakBytes> hlak = HLAK(kNtHash, kNtResponse);
  ASSERT_TRUE(hlak.ok());
  // Bytes 0 to 15 must be the client's send key and bytes 16 to 31 its receive key, which is the
  // server's send key.
  StartKey first{}, second{};
  std::copy_n(hlak->begin(), 16, first.begin());
  std::copy_n(hlak->begin() + 16, 16, second.begin());
  EXPECT_EQ(first, kClientSendStartKey);
  EXPECT_EQ(second, kServerSendStartKey);

  StartKeys client = SessionStartKeys(kMasterKey, false).value();
  StartKeys server = SessionStartKeys(kMasterKey, true).value();
  EXPECT_EQ(client.send, server.receive);
  EXPECT_EQ(client.receive, server.send);
  client.Wipe();
  EXPECT_EQ(client.send, StartKey{});
}

TEST(MppeKeysTest, BadNtResponseLengthIsRefused) {
  // One byte short of the required 24; HLAK must pass on the error from MasterKey.
  std::vector<uint8_t> short_response(23, 0);
  EXPECT_TRUE(MasterKey(kNtHash, short_response).error().Is(kErrInvalidInput));
  EXPECT_TRUE(HLAK(kNtHash, short_response).error().Is(kErrInvalidInput));
}

}  // namespace
}  // namespace velora::vpncore
