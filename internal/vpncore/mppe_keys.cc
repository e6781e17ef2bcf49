/*
 * Derives keys in a chain: NT hash and NT-Response give the master key, the master key gives one
 * start key per direction, and the client's two start keys joined give the HLAK. Each stage takes
 * the leading bytes of a SHA-1 digest or joins earlier results, and passes an error up unchanged.
 * Intermediate values are wiped once copied, so the returned key is what the caller has left to
 * wipe.
 */
#include "internal/vpncore/mppe_keys.h"

#include <algorithm>
#include <string_view>

#include "internal/vpncore/crypto_primitives.h"
#include "internal/vpncore/secure_bytes.h"

namespace velora::vpncore {
namespace {

// RFC 3079 section 3.4.
constexpr std::string_view kMasterKeyMagic = "This is the MPPE Master Key";
// The two direction texts differ only in which side sends, and they are hash input: changing a
// single character changes the keys.
constexpr std::string_view kClientSendMagic =
    "On the client side, this is the send key; on the server side, it is the receive key.";
constexpr std::string_view kClientReceiveMagic =
    "On the client side, this is the receive key; on the server side, it is the send key.";
// Forty zero bytes; the second pad is forty bytes of 0xF2. A start key hashes 16 + 40 + 84 + 40 =
// 180 bytes.
constexpr std::array<uint8_t, 40> kShsPad1 = {};
constexpr std::array<uint8_t, 40> kShsPad2 = [] {
  std::array<uint8_t, 40> pad{};
  pad.fill(0xF2);
  return pad;
}();

}  // namespace

void StartKeys::Wipe() {
  vpncore::Wipe(send);
  vpncore::Wipe(receive);
}

Result<MasterKeyBytes> MasterKey(const NtHash& nt_hash, std::span<const uint8_t> nt_response) {
  if (nt_response.size() != kNtResponseSize) return kErrInvalidInput;
  Result<Md4Digest> hash_hash = DigestMD4({nt_hash});
  if (!hash_hash.ok()) return hash_hash.error();
  Result<Sha1Digest> digest = DigestSHA1({*hash_hash, nt_response, AsBytes(kMasterKeyMagic)});
  // Wiped before the digest is checked, so the error path leaves no copy behind.
  Wipe(*hash_hash);
  if (!digest.ok()) return digest.error();
  MasterKeyBytes out{};
  // Keeps the first 16 of SHA-1's 20 bytes.
  std::copy_n(digest->begin(), out.size(), out.begin());
  Wipe(*digest);
  return out;
}

Result<StartKey> AsymmetricStartKey(const MasterKeyBytes& master_key, KeyDirection direction) {
  std::string_view magic =
      direction == KeyDirection::kClientSendServerReceive ? kClientSendMagic : kClientReceiveMagic;
  Result<Sha1Digest> digest = DigestSHA1({master_key, kShsPad1, AsBytes(magic), kShsPad2});
  if (!digest.ok()) return digest.error();
  StartKey out{};
  std::copy_n(digest->begin(), out.size(), out.begin());
  Wipe(*digest);
  return out;
}

Result<StartKeys> SessionStartKeys(const MasterKeyBytes& master_key, bool is_server) {
  // The two ends choose opposite constants, so what one end sends with is what the other receives
  // with.
  KeyDirection send_direction =
      is_server ? KeyDirection::kClientReceiveServerSend : KeyDirection::kClientSendServerReceive;
  KeyDirection receive_direction =
      is_server ? KeyDirection::kClientSendServerReceive : KeyDirection::kClientReceiveServerSend;
  Result<StartKey> send = AsymmetricStartKey(master_key, send_direction);
  if (!send.ok()) return send.error();
  Result<StartKey> receive = AsymmetricStartKey(master_key, receive_direction);
  if (!receive.ok()) {
    // The send key already exists when the second derivation fails, so it is wiped here.
    Wipe(*send);
    return receive.error();
  }
  StartKeys keys{*send, *receive};
  Wipe(*send);
  Wipe(*receive);
  return keys;
}

Result<HlakBytes> HigherLayerKey(const MasterKeyBytes& master_key) {
  // Fixed to the client's view on both ends; with the server's view the halves would change places
  // and the ends would disagree.
  Result<StartKeys> keys = SessionStartKeys(master_key, /*is_server=*/false);
  if (!keys.ok()) return keys.error();
  HlakBytes hlak{};
  std::copy(keys->send.begin(), keys->send.end(), hlak.begin());
  std::copy(keys->receive.begin(), keys->receive.end(), hlak.begin() + 16);
  keys->Wipe();
  return hlak;
}

Result<HlakBytes> HLAK(const NtHash& nt_hash, std::span<const uint8_t> nt_response) {
  Result<MasterKeyBytes> master = MasterKey(nt_hash, nt_response);
  if (!master.ok()) return master.error();
  Result<HlakBytes> hlak = HigherLayerKey(*master);
  Wipe(*master);
  return hlak;
}

}  // namespace velora::vpncore
