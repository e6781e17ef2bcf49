// Roots that Windows distrusts (the "Disallowed" store) stay out of the OpenSSL store,
// and a chain through any distrusted certificate is refused, with in-memory certificate
// stores standing in for the system's.
#include <windows.h>
#include <wincrypt.h>
// wincrypt.h defines macros named like OpenSSL's types; OpenSSL's headers undo them only
// when wincrypt.h comes first, and another file of this program may have brought them.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "internal/netio/system_roots.h"
#include "internal/netio/system_roots_win.h"

namespace velora::tlsroots {
namespace {

// A self-signed certificate named `name`, DER-encoded.
std::string SelfSigned(const char* name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len > 0 ? len : 0));
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

void Add(HCERTSTORE store, const std::string& der) {
  ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                               static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, nullptr));
}

bool Holds(SSL_CTX* ctx, const char* name) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    char cn[64] = {};
    if (cert && X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0 &&
        std::string(cn) == name) {
      return true;
    }
  }
  return false;
}

TEST(WindowsSystemRoots, RootsInTheDisallowedStoreAreLeftOut) {
  const std::string trusted = SelfSigned("trusted root"), barred = SelfSigned("barred root");
  HCERTSTORE roots = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  HCERTSTORE disallowed = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ASSERT_TRUE(roots && disallowed);
  Add(roots, trusted);
  Add(roots, barred);
  Add(disallowed, barred);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  EXPECT_EQ(AddRootsNotDisallowed(ctx, roots, disallowed), 1);
  EXPECT_TRUE(Holds(ctx, "trusted root"));
  EXPECT_FALSE(Holds(ctx, "barred root"));
  SSL_CTX_free(ctx);

  ctx = SSL_CTX_new(TLS_client_method());  // no Disallowed store: all of them
  EXPECT_EQ(AddRootsNotDisallowed(ctx, roots, nullptr), 2);
  SSL_CTX_free(ctx);
  CertCloseStore(disallowed, 0);
  CertCloseStore(roots, 0);
}

// A certificate for `name` signed by `issuer` (itself when null), a CA when `ca`.
struct Issued {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Issued() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

void Issue(Issued* out, const char* name, bool ca, const Issued* issuer) {
  out->key = EVP_EC_gen("P-256");
  out->cert = X509_new();
  X509* cert = out->cert;
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer->cert : cert));
  X509_set_pubkey(cert, out->key);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer->cert : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* basic = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(cert, basic, -1);
  X509_EXTENSION_free(basic);
  X509_sign(cert, issuer ? issuer->key : out->key, EVP_sha256());
}

std::string Der(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

// Verifies leaf <- intermediate <- root (the root trusted) against the digests of the
// Disallowed store `barred` holds; returns the verification's error (X509_V_OK: passed).
int VerifyAgainst(const Issued& root, const Issued& intermediate, const Issued& leaf, HCERTSTORE barred) {
  const std::vector<CertDigest> digests = DisallowedDigests(barred);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.cert);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  sk_X509_push(untrusted, intermediate.cert);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.cert, untrusted);
  const int ok = VerifyChainNotDisallowed(ctx, const_cast<std::vector<CertDigest>*>(&digests));
  const int error = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  EXPECT_EQ(ok == 1, error == X509_V_OK);
  return error;
}

TEST(WindowsSystemRoots, AChainThroughAnyDisallowedCertificateIsRefused) {
  Issued root, intermediate, leaf, stranger;
  Issue(&root, "root", true, nullptr);
  Issue(&intermediate, "intermediate", true, &root);
  Issue(&leaf, "leaf", false, &intermediate);
  Issue(&stranger, "stranger", false, &root);
  struct Case {
    const char* name;
    std::vector<X509*> barred;
    int want;
  };
  const std::vector<Case> cases = {
      {"nothing barred", {}, X509_V_OK},
      {"an unrelated certificate barred", {stranger.cert}, X509_V_OK},
      {"the leaf barred", {leaf.cert}, X509_V_ERR_CERT_REJECTED},
      {"the intermediate barred", {intermediate.cert}, X509_V_ERR_CERT_REJECTED},
      {"leaf and intermediate barred", {stranger.cert, leaf.cert, intermediate.cert}, X509_V_ERR_CERT_REJECTED},
  };
  for (const Case& c : cases) {
    HCERTSTORE disallowed = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(disallowed);
    for (X509* cert : c.barred) Add(disallowed, Der(cert));
    EXPECT_EQ(VerifyAgainst(root, intermediate, leaf, disallowed), c.want) << c.name;
    CertCloseStore(disallowed, 0);
  }
  EXPECT_TRUE(DisallowedDigests(nullptr).empty());
}

// A handshake over a memory pipe, both ends on this thread: the client's verification
// result for the server's chain leaf <- intermediate (root trusted by the client).
long HandshakeVerifyResult(SSL_CTX* client_ctx, const Issued& intermediate, const Issued& leaf) {
  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(server_ctx, leaf.cert);
  SSL_CTX_use_PrivateKey(server_ctx, leaf.key);
  SSL_CTX_add1_chain_cert(server_ctx, intermediate.cert);
  SSL* client = SSL_new(client_ctx);
  SSL* server = SSL_new(server_ctx);
  BIO *client_bio = nullptr, *server_bio = nullptr;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(server, server_bio, server_bio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  for (int round = 0; round < 20; ++round) {
    const int c = SSL_do_handshake(client);
    const int v = SSL_do_handshake(server);
    if ((c == 1 && v == 1) || (c <= 0 && SSL_get_error(client, c) == SSL_ERROR_SSL)) break;
    (void)v;
  }
  const long result = SSL_get_verify_result(client);
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(server_ctx);
  return result;
}

TEST(WindowsSystemRoots, TheHandshakeRefusesAChainThroughADisallowedIntermediate) {
  Issued root, intermediate, leaf;
  Issue(&root, "root", true, nullptr);
  Issue(&intermediate, "intermediate", true, &root);
  Issue(&leaf, "leaf", false, &intermediate);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  (void)LoadSystemRoots(ctx);  // installs the check with the machine's (empty) Disallowed store
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root.cert);
  EXPECT_EQ(HandshakeVerifyResult(ctx, intermediate, leaf), X509_V_OK);

  // A second installation replaces the first list (the context frees the old one).
  HCERTSTORE barred = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  Add(barred, Der(intermediate.cert));
  RefuseDisallowedChains(ctx, DisallowedDigests(barred));
  CertCloseStore(barred, 0);
  EXPECT_EQ(HandshakeVerifyResult(ctx, intermediate, leaf), X509_V_ERR_CERT_REJECTED);
  SSL_CTX_free(ctx);

  // The user's own Disallowed store holding the leaf for a moment: loading the system's
  // roots reads it.
  HCERTSTORE user = CertOpenSystemStoreW(0, L"Disallowed");
  ASSERT_TRUE(user);
  const std::string der = Der(leaf.cert);
  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(user, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                               static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, &added));
  // Written through to the registry now (Wine keeps a store's changes until it closes).
  CertControlStore(user, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  (void)LoadSystemRoots(ctx);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root.cert);
  EXPECT_EQ(HandshakeVerifyResult(ctx, intermediate, leaf), X509_V_ERR_CERT_REJECTED);
  SSL_CTX_free(ctx);
  EXPECT_TRUE(CertDeleteCertificateFromStore(added));  // frees the context too
  CertCloseStore(user, 0);
}

}  // namespace
}  // namespace velora::tlsroots
