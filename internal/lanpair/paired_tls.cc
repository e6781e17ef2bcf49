/*
 * Builds the TLS contexts of both sides and runs the handshake on them. ServerTLS and ClientTLS
 * check their arguments and meet in PairedTls, which makes a certificate from the device key and
 * installs CheckPeerCertificate with the own key and the policy as its state. Handshake drives the
 * connection; the callback can return only pass or fail, so its reason travels through t_refusal
 * on the same thread. After a success Handshake inspects the finished session once more and takes
 * the peer's key from its certificate.
 */
#include "internal/lanpair/paired_tls.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

#include "internal/runtime/format.h"

namespace velora::lanpair {
namespace {

const Error kErrNegotiation = Error::New("invalid LAN pairing TLS negotiation");
const Error kErrPeerKey = Error::New("invalid LAN pairing peer key");

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// What the certificate check of one context needs; lives as long as the context.
struct PinState {
  PublicKey own{};
  KeyPolicy policy;
};

// The refusal of the last certificate check on this thread: the handshake runs on the
// thread that asked for it, so its caller reads the reason from here.
thread_local Error t_refusal;

// The peer key of a certificate, or the error of check 2.
Result<PublicKey> Ed25519KeyOf(X509* cert) {
  EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
  PublicKey out{};
  size_t len = out.size();
  // The first raw-key call passes no buffer and only asks for the length, so the second writes
  // into the 32 bytes after the size is known to match.
  if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519 || EVP_PKEY_get_raw_public_key(key, nullptr, &len) != 1 ||
      len != out.size() || EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1) {
    // Failed key calls leave entries in the thread's OpenSSL error queue, which a later
    // SSL_get_error or OpenSslText would take for its own.
    ERR_clear_error();
    return kErrPeerKey;
  }
  return out;
}

// Replaces chain verification: exactly one certificate, an Ed25519 key, not our own,
// admitted by the policy and valid by the key rule.
int CheckPeerCertificate(X509_STORE_CTX* store, void* arg) {
  const auto* pin = static_cast<const PinState*>(arg);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // The untrusted stack is what the peer sent, its own certificate included, so a count of 1 means
  // a leaf with no intermediates.
  if (!leaf || !sent || sk_X509_num(sent) != 1) {
    t_refusal = kErrNegotiation;
    return 0;
  }
  Result<PublicKey> key = Ed25519KeyOf(leaf);
  if (!key.ok()) {
    t_refusal = key.error();
    return 0;
  }
  const bool own = CRYPTO_memcmp(key->data(), pin->own.data(), key->size()) == 0;
  // The own key is refused before the policy is asked, so a policy that admits every key still
  // cannot pair a device with itself.
  if (own || !pin->policy(*key) || !ValidPublicKey(*key)) {
    t_refusal = kErrPeerNotAuthorized;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // The wire form is a length byte and the name: \x11 is 17, the length of "velora-lan-pair/1".
  // The array also holds a terminating zero, so sizeof is 19 and 18 bytes are passed.
  static const unsigned char kWire[] = "\x11velora-lan-pair/1";
  unsigned char* selected = nullptr;
  // Without a match the function still points its output at an entry of the client list, so only
  // the negotiated result may reach the caller.
  if (SSL_select_next_proto(&selected, outlen, kWire, sizeof kWire - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Reports the oldest queued error, usually the root cause, and empties the queue so that the rest
// cannot show up in a later message.
std::string OpenSslText(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Sprintf("%s: %s", what, buf);
}

// A self-signed certificate of `key`: random odd serial below 2^128, valid from an hour
// ago to a calendar year from now, digital signature only, empty names.
Result<X509Ptr> SelfSigned(EVP_PKEY* key) {
  X509Ptr cert(X509_new(), X509_free);
  if (!cert) return Error::New(OpenSslText("create LAN pairing certificate"));
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Error::New(OpenSslText("LAN pairing certificate serial"));
  // The bytes are read big-endian, so the last one holds the lowest bit. Setting it makes the
  // serial odd and therefore never zero.
  serial[15] |= 1;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_set = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  time_t now = std::time(nullptr);
  std::tm later{};
#ifdef _WIN32
  gmtime_s(&later, &now);
  // Adding to the year can name a day that does not exist; the conversion back normalizes it. From
  // 29 February 2028 the result is 1 March 2029.
  later.tm_year += 1;
  time_t year_on = _mkgmtime(&later);
#else
  gmtime_r(&now, &later);
  later.tm_year += 1;
  time_t year_on = timegm(&later);
#endif
  X509_EXTENSION* usage = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "critical,digitalSignature");
  // Signing comes last because the signature covers the fields set before it. The chain stops at
  // the first failure, and a null extension is caught by the usage test before it is added.
  const bool built = serial_set && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
                     X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -3600, &now) != nullptr &&
                     X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, 0, &year_on) != nullptr &&
                     X509_set_pubkey(cert.get(), key) == 1 && usage && X509_add_ext(cert.get(), usage, -1) == 1 &&
                     X509_sign(cert.get(), key, nullptr) > 0;
  // X509_add_ext stores a copy, so this one is released whether or not the build succeeded.
  X509_EXTENSION_free(usage);
  if (!built) return Error::New(OpenSslText("create LAN pairing certificate"));
  return cert;
}

Result<PairedTlsConfig> PairedTls(const PrivateKey& key, KeyPolicy policy, bool server) {
  // Derives the key again from its first 32 bytes and compares all 64, so a public half that does
  // not belong to the seed is refused before it can serve as the own key in the check.
  Result<PrivateKey> derived = PrivateKeyFromSeed(std::span<const uint8_t>(key.data(), 32));
  if (!derived.ok() || CRYPTO_memcmp(derived->data(), key.data(), key.size()) != 0) {
    if (derived.ok()) Wipe(*derived);
    return Error::New("invalid LAN pairing private key");
  }
  Wipe(*derived);
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32), EVP_PKEY_free);
  if (!pkey) return Error::New(OpenSslText("load LAN pairing key"));
  Result<X509Ptr> cert = SelfSigned(pkey.get());
  if (!cert.ok()) return cert.error();

  auto pin = std::make_shared<PinState>();
  pin->own = PublicKeyOf(key);
  pin->policy = std::move(policy);
  SSL_CTX* raw = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!raw) return Error::New(OpenSslText("create LAN pairing TLS context"));
  // The check state lives exactly as long as the context.
  PairedTlsConfig out;
  // The verify callback gets a bare pointer to the PinState, so the deleter holds a reference to
  // keep it alive. From here on an early return also frees the context.
  out.ctx = std::shared_ptr<SSL_CTX>(raw, [pin](SSL_CTX* c) { SSL_CTX_free(c); });
  out.server = server;
  out.own = pin->own;
  SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
  // Both ends are ours: the cheapest of the TLS 1.3 suites first.
  SSL_CTX_set_ciphersuites(raw, "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384");
  // A write may finish after part of the data, and a retry may pass the same bytes from another
  // address; by default OpenSSL rejects a moved buffer.
  SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(raw, 1);
  SSL_CTX_set_default_read_buffer_len(raw, 64 * 1024);
  // No resumption state on either side.
  SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(raw, 0);
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_use_certificate(raw, cert->get()) != 1 || SSL_CTX_use_PrivateKey(raw, pkey.get()) != 1) {
    return Error::New(OpenSslText("load LAN pairing certificate"));
  }
  // A server that only asks for a certificate accepts a client that sends none, and the callback
  // would then not run. The extra flag turns that into a failure.
  SSL_CTX_set_verify(raw, server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(raw, CheckPeerCertificate, pin.get());
  if (server) {
    SSL_CTX_set_alpn_select_cb(raw, SelectAlpn, nullptr);
  } else {
    static const unsigned char kWire[] = "\x11velora-lan-pair/1";
    if (SSL_CTX_set_alpn_protos(raw, kWire, sizeof kWire - 1) != 0) {
      return Error::New(OpenSslText("LAN pairing application protocol"));
    }
  }
  return out;
}

}  // namespace

Result<PairedTlsConfig> ServerTLS(const PrivateKey& key, KeyPolicy policy) {
  if (!policy) return Error::New("LAN pairing requires a visitor key policy");
  return PairedTls(key, std::move(policy), true);
}

Result<PairedTlsConfig> ClientTLS(const PrivateKey& key, const PublicKey& gateway) {
  if (!ValidPublicKey(gateway)) return Error::New("LAN pairing requires a valid gateway public key");
  const PublicKey pinned = gateway;
  // The lambda holds its own copy of the key, so the policy does not depend on the caller's
  // argument staying alive.
  return PairedTls(
      key, [pinned](const PublicKey& peer) { return CRYPTO_memcmp(peer.data(), pinned.data(), pinned.size()) == 0; },
      false);
}

Result<PairedSession> Handshake(const Ctx& ctx, int fd, const PairedTlsConfig& config) {
  const Clock::time_point deadline = ctx->Deadline().value_or(Clock::time_point::max());
  // Cleared first, so that a refusal left by an earlier handshake on this thread is not reported
  // for this one.
  t_refusal = Error();
  Result<std::shared_ptr<TlsConn>> conn =
      config.server ? TlsConn::Accept(ctx, fd, config.ctx, deadline)
                    : TlsConn::Handshake(ctx, fd, ClientTlsConfig{config.ctx, "", false}, deadline);
  if (!conn.ok()) {
    Error refusal = std::exchange(t_refusal, Error());
    // A reason from the certificate check is more exact than the general handshake error, so it
    // wins when there is one.
    return refusal ? refusal : conn.error();
  }
  PairedSession session;
  session.conn = *conn;
  Error check;
  (*conn)->InspectSession([&](const SSL* ssl) {
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
    // Without a selected protocol the length is 0, not 17, and the comparison of bytes is skipped.
    // This matters for the visitor, whose handshake can complete when the other end picks no
    // protocol.
    const bool alpn_ok = alpn_len == std::strlen(kAlpn) && std::memcmp(alpn, kAlpn, alpn_len) == 0;
    X509* peer = SSL_get0_peer_certificate(ssl);
    if (SSL_version(ssl) != TLS1_3_VERSION || !alpn_ok || SSL_session_reused(ssl) != 0 || !peer) {
      check = kErrNegotiation;
      return;
    }
    Result<PublicKey> key = Ed25519KeyOf(peer);
    if (!key.ok()) {
      check = key.error();
      return;
    }
    session.peer = *key;
  });
  if (check) {
    (*conn)->CloseTcp();
    return check;
  }
  return session;
}

}  // namespace velora::lanpair
