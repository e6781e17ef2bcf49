/*
 * Checks Ed25519 public keys and builds private keys from seeds with OpenSSL. A key passes when
 * its y is canonical, a matching x exists on the curve, and its Montgomery form yields a non-zero
 * X25519 secret, which rules out points of small order. The steps run in that order because each
 * relies on the one before. Curve constants are shared by all checks and only read once built.
 */
#include "internal/lanpair/keys.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace velora::lanpair {
namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using BnCtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

BnPtr NewBn() { return BnPtr(BN_new(), BN_free); }

// p = 2^255 - 19 and d = -121665 / 121666 mod p, computed once.
struct Curve {
  BnPtr p = NewBn();
  BnPtr d = NewBn();
  Curve() {
    BnCtxPtr ctx(BN_CTX_new(), BN_CTX_free);
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    BnPtr num = NewBn(), den = NewBn();
    BN_set_word(num.get(), 121665);
    BN_sub(num.get(), p.get(), num.get());  // -121665 mod p
    BN_set_word(den.get(), 121666);
    BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
    BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
  }
};

const Curve& TheCurve() {
  // C++ runs this initialisation once even when several threads arrive together.
  static const Curve curve;
  return curve;
}

BnPtr FromLittleEndian(std::span<const uint8_t> bytes) {
  return BnPtr(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), BN_free);
}

// X25519 of the all-zero scalar (clamped to 2^254) and `u`; false when the library
// refuses the point or the shared secret is zero.
bool X25519NonZero(const std::array<uint8_t, 32>& u) {
  // X25519 clamping makes every scalar a multiple of 8, so a point whose order divides 8 goes to
  // zero.
  static const std::array<uint8_t, 32> kZeroScalar{};
  PkeyPtr mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kZeroScalar.data(), kZeroScalar.size()),
               EVP_PKEY_free);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size()), EVP_PKEY_free);
  if (!mine || !peer) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(mine.get(), nullptr), EVP_PKEY_CTX_free);
  std::array<uint8_t, 32> secret{};
  size_t len = secret.size();
  // The chain stops at the first failure, so the derive call never runs on a context that is
  // missing or has no peer.
  const bool derived = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
                       EVP_PKEY_derive(ctx.get(), secret.data(), &len) == 1 && len == secret.size();
  const bool nonzero = std::any_of(secret.begin(), secret.end(), [](uint8_t b) { return b != 0; });
  return derived && nonzero;
}

bool CheckPoint(std::span<const uint8_t> key) {
  const Curve& curve = TheCurve();
  BnCtxPtr ctx(BN_CTX_new(), BN_CTX_free);
  std::array<uint8_t, 32> y_bytes{};
  std::copy(key.begin(), key.end(), y_bytes.begin());
  // The sign is not looked at again: x and -x share the same y and the same Montgomery u, so both
  // pass or fail together.
  y_bytes[31] &= 0x7f;  // the sign of x
  BnPtr y = FromLittleEndian(y_bytes);
  // Without this, p + 2 would be accepted as a second encoding of y = 2.
  if (!ctx || !y || BN_cmp(y.get(), curve.p.get()) >= 0) return false;  // non-canonical

  // On the curve: x^2 = (y^2 - 1) / (d*y^2 + 1) has a root.
  BnPtr yy = NewBn(), u = NewBn(), v = NewBn(), one = NewBn();
  BN_one(one.get());
  BN_mod_sqr(yy.get(), y.get(), curve.p.get(), ctx.get());
  BN_mod_sub(u.get(), yy.get(), one.get(), curve.p.get(), ctx.get());
  BN_mod_mul(v.get(), curve.d.get(), yy.get(), curve.p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), curve.p.get(), ctx.get());
  if (BN_is_zero(v.get())) return false;
  BnPtr v_inv(BN_mod_inverse(nullptr, v.get(), curve.p.get(), ctx.get()), BN_free);
  if (!v_inv) return false;
  BnPtr xx = NewBn();
  BN_mod_mul(xx.get(), u.get(), v_inv.get(), curve.p.get(), ctx.get());
  // x = 0 is its own root, so the search is skipped. This happens for y = 1, rejected below, and y
  // = -1, whose w is 0 and which fails in X25519NonZero.
  if (!BN_is_zero(xx.get())) {
    BnPtr root(BN_mod_sqrt(nullptr, xx.get(), curve.p.get(), ctx.get()), BN_free);
    // A value without a root leaves an entry in OpenSSL's error queue, though here it is an
    // ordinary answer.
    ERR_clear_error();
    if (!root) return false;
    // BN_mod_sqrt does not promise to notice a non-residue for every prime: check it.
    BnPtr back = NewBn();
    BN_mod_sqr(back.get(), root.get(), curve.p.get(), ctx.get());
    if (BN_cmp(back.get(), xx.get()) != 0) return false;
  }

  // w = (1 + y) / (1 - y), the Montgomery u of the point; y = 1 has none.
  BnPtr one_minus = NewBn(), one_plus = NewBn();
  BN_mod_sub(one_minus.get(), one.get(), y.get(), curve.p.get(), ctx.get());
  if (BN_is_zero(one_minus.get())) return false;
  BnPtr inv(BN_mod_inverse(nullptr, one_minus.get(), curve.p.get(), ctx.get()), BN_free);
  if (!inv) return false;
  BN_mod_add(one_plus.get(), one.get(), y.get(), curve.p.get(), ctx.get());
  BnPtr w = NewBn();
  BN_mod_mul(w.get(), one_plus.get(), inv.get(), curve.p.get(), ctx.get());
  std::array<uint8_t, 32> w_bytes{};
  // Padding keeps the width at 32 bytes when w has leading zero bytes.
  if (BN_bn2lebinpad(w.get(), w_bytes.data(), static_cast<int>(w_bytes.size())) != 32) return false;
  return X25519NonZero(w_bytes);
}

}  // namespace

bool ValidPublicKey(std::span<const uint8_t> key) {
  // Must come first: CheckPoint copies the whole key into a 32-byte array without checking its
  // length.
  if (key.size() != 32) return false;
  const bool valid = CheckPoint(key);
  // OpenSSL's error queue belongs to the thread; a leftover entry could be taken for the failure
  // of a later, unrelated TLS call.
  ERR_clear_error();
  return valid;
}

// The result is the seed in bytes 0 to 31 followed by the derived public key, the layout
// PublicKeyOf depends on.
Result<PrivateKey> PrivateKeyFromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != 32) return Error::New("Ed25519 seed must be 32 bytes");
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  PrivateKey out{};
  // Passed in as the room available, handed back as the bytes written.
  size_t len = 32;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data() + 32, &len) != 1 || len != 32) {
    ERR_clear_error();
    return Error::New("derive Ed25519 key failed");
  }
  std::copy(seed.begin(), seed.end(), out.begin());
  return out;
}

PublicKey PublicKeyOf(const PrivateKey& key) {
  PublicKey out{};
  // Copies the stored half without deriving it again, so a key whose halves disagree goes
  // unnoticed.
  std::copy(key.begin() + 32, key.end(), out.begin());
  return out;
}

// Unlike a plain memset, OPENSSL_cleanse is not optimised away when the buffer is never read
// again.
void Wipe(std::span<uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace velora::lanpair
