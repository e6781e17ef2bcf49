/*
 * Makes a fresh EC key and a certificate signed with that same key, then writes the two as
 * separate PEM files. The fields and extensions are filled in first, the signature follows, and
 * file output comes last, so a failure while building or signing leaves both paths untouched.
 * OpenSSL objects and files are held by unique_ptr, which releases them on the early returns too.
 */
#include "testpeer/test_certificate.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "internal/runtime/format.h"

namespace velora::testpeer {
namespace {

// One deleter serves three handle types by overload; unique_ptr skips it for null, so fclose is
// not handed a null file.
struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* c) const { X509_free(c); }
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

Error WriteSelfSignedCertificate(const std::string& ip, const std::string& cert_file, const std::string& key_file) {
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, Free> cert(X509_new());
  if (!key || !cert) return Error::New("cannot make a key");
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting 60 seconds in the past lets a peer whose clock is slightly behind accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ip.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::string san = "IP:" + ip;
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) return Errorf("invalid certificate extension %s", value);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the fields and extensions, so changes to them belong above this call.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Error::New("cannot sign the certificate");
  std::unique_ptr<FILE, Free> cf(std::fopen(cert_file.c_str(), "w"));
  if (!cf || PEM_write_X509(cf.get(), cert.get()) != 1) return Errorf("cannot write %s", cert_file);
  // The private key is readable by its owner only.
  const int key_fd = ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::unique_ptr<FILE, Free> kf(key_fd >= 0 ? ::fdopen(key_fd, "w") : nullptr);
  // A failed fdopen leaves the descriptor with the caller, so it is closed here.
  if (key_fd >= 0 && !kf) ::close(key_fd);
  if (!kf || PEM_write_PrivateKey(kf.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Errorf("cannot write %s", key_file);
  }
  return Error();
}

}  // namespace velora::testpeer
