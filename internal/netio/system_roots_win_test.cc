// Roots that Windows distrusts (the "Disallowed" store) stay out of the OpenSSL store,
// with in-memory certificate stores standing in for the system's.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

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

}  // namespace
}  // namespace velora::tlsroots
