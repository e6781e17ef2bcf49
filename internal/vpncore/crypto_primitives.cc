/*
 * Runs the digests, the MAC, the block cipher and the random source on OpenSSL and turns its
 * return codes into Result or Error values. The first call to any public function here builds the
 * one CryptoLibrary, which loads the providers, fetches the algorithms and records a failure in
 * its status. Operations look at that status before they use a fetched algorithm, since the
 * pointers may be null after a failure. Digest, MAC and cipher calls then work on a context of
 * their own, so they share only the library object.
 */
#include "internal/vpncore/crypto_primitives.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <memory>
#include <string>

#include "internal/runtime/format.h"

namespace velora::vpncore {
namespace {

// Reports the oldest queued error and clears the rest, so that leftovers do not turn up in the
// text of a later, unrelated failure.
std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no detail";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// The library context with its providers and the algorithms fetched from it. Built
// once and kept for the life of the process.
struct CryptoLibrary {
  OSSL_LIB_CTX* ctx = nullptr;
  EVP_MD* md4 = nullptr;
  EVP_MD* sha1 = nullptr;
  EVP_MD* sha256 = nullptr;
  EVP_CIPHER* des_ecb = nullptr;
  EVP_MAC* hmac = nullptr;
  // Keeps its default, which counts as success, unless a constructor step fails; the constructor
  // stops at a provider that does not load.
  Error status;

  CryptoLibrary() {
    ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) {
      status = Errorf("create OpenSSL library context (%s): %w", OpenSSLErrorText(), kErrCryptoUnavailable);
      return;
    }
    // The default provider has to be loaded by name: once another provider is loaded explicitly,
    // OpenSSL no longer falls back to it by itself.
    if (OSSL_PROVIDER_load(ctx, "default") == nullptr) {
      status = Errorf("load OpenSSL default provider (%s): %w", OpenSSLErrorText(), kErrCryptoUnavailable);
      return;
    }
    if (OSSL_PROVIDER_load(ctx, "legacy") == nullptr) {
      status = Errorf("load OpenSSL legacy provider (MD4 and DES live there; is its module installed?): %s: %w",
                      OpenSSLErrorText(), kErrCryptoUnavailable);
      return;
    }
    md4 = EVP_MD_fetch(ctx, "MD4", nullptr);
    sha1 = EVP_MD_fetch(ctx, "SHA1", nullptr);
    sha256 = EVP_MD_fetch(ctx, "SHA256", nullptr);
    des_ecb = EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr);
    hmac = EVP_MAC_fetch(ctx, "HMAC", nullptr);
    // A fetch returns null on failure, so one test after all five is enough.
    if (!md4 || !sha1 || !sha256 || !des_ecb || !hmac) {
      status = Errorf("fetch MD4, SHA-1, SHA-256, DES-ECB and HMAC (%s): %w", OpenSSLErrorText(),
                      kErrCryptoUnavailable);
    }
  }
};

const CryptoLibrary& Library() {
  // Initialisation of a function-local static runs once even when threads race. A failed set-up is
  // kept too, so later calls return the same error and do not retry.
  static const CryptoLibrary* library = new CryptoLibrary();  // lives until exit
  return *library;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Hashes the parts in order as if they were one concatenated input, which spares callers a joined
// copy of secret data. N must be the digest size of md, because the final step writes the whole
// digest into an N-byte array.
template <size_t N>
Result<std::array<uint8_t, N>> Digest(EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts) {
  if (Error e = Library().status) return e;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) {
    return Errorf("digest init (%s): %w", OpenSSLErrorText(), kErrCryptoUnavailable);
  }
  for (std::span<const uint8_t> part : parts) {
    // An empty part adds nothing to the hash and is skipped, as its data pointer may be null.
    if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) {
      return Errorf("digest update (%s): %w", OpenSSLErrorText(), kErrCryptoUnavailable);
    }
  }
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != N) {
    return Errorf("digest final (%s): %w", OpenSSLErrorText(), kErrCryptoUnavailable);
  }
  return out;
}

}  // namespace

Error CryptoReady() { return Library().status; }

Result<Md4Digest> DigestMD4(std::initializer_list<std::span<const uint8_t>> parts) {
  return Digest<16>(Library().md4, parts);
}

Result<Sha1Digest> DigestSHA1(std::initializer_list<std::span<const uint8_t>> parts) {
  return Digest<20>(Library().sha1, parts);
}

Result<Sha256Digest> DigestSHA256(std::initializer_list<std::span<const uint8_t>> parts) {
  return Digest<32>(Library().sha256, parts);
}

Result<Sha256Digest> HmacSHA256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  const CryptoLibrary& lib = Library();
  if (Error e = lib.status) return e;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(lib.hmac);
  if (ctx == nullptr) return Errorf("HMAC context (%s): %w", OpenSSLErrorText(), kErrCryptoUnavailable);
  // A writable array, because the OSSL_PARAM constructor takes a non-const char pointer; the
  // length 0 below makes OpenSSL measure the string itself.
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  Sha256Digest out{};
  size_t len = 0;
  static const uint8_t kNoData = 0;
  // The chain stops at the first failing step, and the context is freed afterwards on either
  // outcome. Empty data is passed as a valid pointer with length 0.
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, data.empty() ? &kNoData : data.data(), data.size()) == 1 &&
            EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_CTX_free(ctx);  // cleanses the keyed state
  if (!ok) return Errorf("HMAC-SHA256 (%s): %w", OpenSSLErrorText(), kErrCryptoUnavailable);
  return out;
}

Error RandomBytes(std::span<uint8_t> out) {
  const CryptoLibrary& lib = Library();
  if (Error e = lib.status) return e;
  // An empty request succeeds without drawing from the generator.
  if (out.empty()) return Error();
  if (RAND_bytes_ex(lib.ctx, out.data(), out.size(), 0) != 1) {
    return Errorf("random bytes (%s): %w", OpenSSLErrorText(), kErrCryptoUnavailable);
  }
  return Error();
}

Result<DesBlock> EncryptDESBlock(std::span<const uint8_t, 8> key, std::span<const uint8_t, 8> block) {
  const CryptoLibrary& lib = Library();
  if (Error e = lib.status) return e;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  DesBlock out{};
  int len = 0;
  // ECB takes no IV, hence the null argument. With padding off, one 8-byte update yields the whole
  // 8-byte result, so no final call follows.
  bool ok = ctx && EVP_EncryptInit_ex2(ctx.get(), lib.des_ecb, key.data(), nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data(), &len, block.data(), 8) == 1 && len == 8;
  if (!ok) return Errorf("DES block encryption (%s): %w", OpenSSLErrorText(), kErrCryptoUnavailable);
  return out;
}

}  // namespace velora::vpncore
