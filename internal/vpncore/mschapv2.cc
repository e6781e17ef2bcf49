/*
 * Computes and checks both proofs of an MS-CHAPv2 exchange. NtPasswordHash turns the password into
 * the NT hash, and ChallengeHash condenses both challenges and the user name into eight bytes.
 * GenerateNTResponse encrypts those bytes under three DES keys cut from the NT hash;
 * AuthenticatorDigest then hashes that response with a second hash of the NT hash to give the
 * proof for the other direction. The two checking functions recompute the expected value and treat
 * a failed computation as a mismatch. Nothing is stored between calls, so both proofs need the
 * same challenges and user name.
 */
#include "internal/vpncore/mschapv2.h"

#include <algorithm>
#include <optional>

#include "internal/runtime/utf16.h"
#include "internal/vpncore/crypto_primitives.h"
#include "internal/vpncore/secure_bytes.h"

namespace velora::vpncore {
namespace {

// RFC 2759 section 8.7.
constexpr std::string_view kMagic1 = "Magic server to client signing constant";
// Hash input that both ends must share byte for byte, like the text above.
constexpr std::string_view kMagic2 = "Pad to make it do more than one iteration";

// The 20-byte authenticator response digest, before hex encoding.
Result<Sha1Digest> AuthenticatorDigest(const NtHash& nt_hash, std::span<const uint8_t> nt_response,
                                       std::span<const uint8_t> peer_challenge,
                                       std::span<const uint8_t> authenticator_challenge,
                                       std::string_view user_name) {
  if (nt_response.size() != kNtResponseSize) return kErrInvalidInput;
  // Also validates the challenge lengths and the user name, so bad input ends here before anything
  // secret is derived.
  Result<ChallengeHashBytes> challenge = ChallengeHash(peer_challenge, authenticator_challenge, user_name);
  if (!challenge.ok()) return challenge.error();
  Result<Md4Digest> hash_hash = DigestMD4({nt_hash});
  if (!hash_hash.ok()) return hash_hash.error();
  Result<Sha1Digest> digest = DigestSHA1({*hash_hash, nt_response, AsBytes(kMagic1)});
  Wipe(*hash_hash);
  if (!digest.ok()) return digest.error();
  // The second hash ties the proof to the challenges and the name, which the first one leaves out.
  Result<Sha1Digest> out = DigestSHA1({*digest, *challenge, AsBytes(kMagic2)});
  Wipe(*digest);
  return out;
}

// Accepts digits of either case; an empty result marks any other character.
std::optional<uint8_t> HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

Result<NtHash> NtPasswordHash(std::string_view password_utf8) {
  std::u16string wide = Utf8ToUtf16(password_utf8);
  std::string le;
  // Reserving the full size up front keeps the string from reallocating, which would leave unwiped
  // pieces of the password in freed memory.
  le.reserve(wide.size() * 2);
  for (char16_t c : wide) {
    // Low byte first on any host: 'A' (U+0041) becomes 41 00.
    le.push_back(static_cast<char>(c & 0xFF));
    le.push_back(static_cast<char>(c >> 8));
  }
  Result<Md4Digest> hash = DigestMD4({AsBytes(le)});
  // Both password copies are wiped before the hash result is checked, so a failure does not skip
  // it.
  Wipe({reinterpret_cast<uint8_t*>(le.data()), le.size()});
  Wipe({reinterpret_cast<uint8_t*>(wide.data()), wide.size() * sizeof(char16_t)});
  if (!hash.ok()) return hash.error();
  return *hash;
}

std::string_view StripDomain(std::string_view user_name) {
  size_t slash = user_name.rfind('\\');
  return slash == std::string_view::npos ? user_name : user_name.substr(slash + 1);
}

Result<ChallengeHashBytes> ChallengeHash(std::span<const uint8_t> peer_challenge,
                                         std::span<const uint8_t> authenticator_challenge,
                                         std::string_view user_name) {
  // The limits apply to the name as given, with any domain prefix still on it.
  if (peer_challenge.size() != kChallengeSize || authenticator_challenge.size() != kChallengeSize ||
      user_name.empty() || user_name.size() > kMaxUserNameSize) {
    return kErrInvalidInput;
  }
  Result<Sha1Digest> digest =
      DigestSHA1({peer_challenge, authenticator_challenge, AsBytes(StripDomain(user_name))});
  if (!digest.ok()) return digest.error();
  ChallengeHashBytes out{};
  // Keeps the leading 8 of SHA-1's 20 bytes, the size of one DES block.
  std::copy_n(digest->begin(), out.size(), out.begin());
  return out;
}

// Spreads 56 key bits over eight bytes, seven to a byte in the high bits, leaving the lowest bit
// for parity. Input FF 00 00 00 00 00 00 gives FE 80 01 01 01 01 01 01: the eighth one-bit moves
// to the top of the second byte, and all-zero bytes get a parity bit.
std::array<uint8_t, 8> DesKey(std::span<const uint8_t, 7> k) {
  std::array<uint8_t, 8> out = {
      static_cast<uint8_t>(k[0]),
      static_cast<uint8_t>((k[0] << 7) | (k[1] >> 1)),
      static_cast<uint8_t>((k[1] << 6) | (k[2] >> 2)),
      static_cast<uint8_t>((k[2] << 5) | (k[3] >> 3)),
      static_cast<uint8_t>((k[3] << 4) | (k[4] >> 4)),
      static_cast<uint8_t>((k[4] << 3) | (k[5] >> 5)),
      static_cast<uint8_t>((k[5] << 2) | (k[6] >> 6)),
      static_cast<uint8_t>(k[6] << 1),
  };
  for (uint8_t& b : out) {
    // The shifts leave a neighbour's key bit in the lowest place, so it is cleared before the ones
    // are counted.
    b &= 0xFE;
    int ones = __builtin_popcount(b);
    if (ones % 2 == 0) b |= 0x01;  // odd parity
  }
  return out;
}

Result<NtResponseBytes> GenerateNTResponse(std::span<const uint8_t> authenticator_challenge,
                                           std::span<const uint8_t> peer_challenge,
                                           std::string_view user_name, const NtHash& nt_hash) {
  Result<ChallengeHashBytes> challenge = ChallengeHash(peer_challenge, authenticator_challenge, user_name);
  if (!challenge.ok()) return challenge.error();
  // The 16-byte hash plus five zero bytes makes 21, exactly three 7-byte keys; the third holds the
  // last two hash bytes and the zeros.
  std::array<uint8_t, 21> padded{};
  std::copy(nt_hash.begin(), nt_hash.end(), padded.begin());
  NtResponseBytes out{};
  Error failure;
  // The loop ends at the first failure instead of returning, so that the padded hash is still
  // wiped below.
  for (size_t i = 0; i < 3 && failure.ok(); ++i) {
    std::array<uint8_t, 8> key = DesKey(std::span<const uint8_t, 7>(padded.data() + 7 * i, 7));
    Result<DesBlock> block = EncryptDESBlock(key, *challenge);
    Wipe(key);
    if (!block.ok()) {
      failure = block.error();
    } else {
      // The blocks land at offsets 0, 8 and 16 and fill the 24 bytes.
      std::copy(block->begin(), block->end(), out.begin() + 8 * i);
    }
  }
  Wipe(padded);
  if (failure) return failure;
  return out;
}

bool VerifyNTResponse(std::span<const uint8_t> authenticator_challenge,
                      std::span<const uint8_t> peer_challenge, std::string_view user_name,
                      const NtHash& nt_hash, std::span<const uint8_t> received) {
  Result<NtResponseBytes> expected =
      GenerateNTResponse(authenticator_challenge, peer_challenge, user_name, nt_hash);
  if (!expected.ok()) return false;
  // A response of any other length is refused before the comparison, which reads the same amount
  // wherever the first difference lies.
  bool equal = received.size() == kNtResponseSize && ConstantTimeEqual(*expected, received);
  Wipe(*expected);
  return equal;
}

Result<std::string> GenerateAuthenticatorResponse(const NtHash& nt_hash,
                                                  std::span<const uint8_t> nt_response,
                                                  std::span<const uint8_t> peer_challenge,
                                                  std::span<const uint8_t> authenticator_challenge,
                                                  std::string_view user_name) {
  Result<Sha1Digest> digest =
      AuthenticatorDigest(nt_hash, nt_response, peer_challenge, authenticator_challenge, user_name);
  if (!digest.ok()) return digest.error();
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The result has 42 characters: "S=" and two uppercase digits for each of the 20 bytes, high
  // half first, so 0x4A is written "4A".
  std::string out = "S=";
  for (uint8_t b : *digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  Wipe(*digest);
  return out;
}

bool CheckAuthenticatorResponse(std::string_view success_message, const NtHash& nt_hash,
                                std::span<const uint8_t> nt_response,
                                std::span<const uint8_t> peer_challenge,
                                std::span<const uint8_t> authenticator_challenge,
                                std::string_view user_name) {
  // Needs the prefix and 40 digits, 42 characters in all; whatever follows them is ignored.
  if (success_message.size() < 42 || success_message.substr(0, 2) != "S=") return false;
  Sha1Digest received{};
  for (size_t i = 0; i < received.size(); ++i) {
    // Byte i sits at characters 2 + 2i and 3 + 2i, so the last one, i = 19, uses 40 and 41 and
    // stays within the checked length.
    std::optional<uint8_t> hi = HexValue(success_message[2 + 2 * i]);
    std::optional<uint8_t> lo = HexValue(success_message[3 + 2 * i]);
    if (!hi || !lo) return false;
    received[i] = static_cast<uint8_t>(*hi << 4 | *lo);
  }
  Result<Sha1Digest> expected =
      AuthenticatorDigest(nt_hash, nt_response, peer_challenge, authenticator_challenge, user_name);
  if (!expected.ok()) return false;
  // Compares decoded bytes, not text, so lowercase digits from the server match as well.
  bool equal = ConstantTimeEqual(*expected, received);
  Wipe(*expected);
  return equal;
}

}  // namespace velora::vpncore
