/*
 * Builds one TLS client context that trusts the system's roots plus certificates read from PEM
 * files, and can add the same certificates to a context owned by another library. The constructor
 * reads the files before it creates the context, so a bad file leaves ctx() null and err() set;
 * callers must check err() before using ctx().
 */
#include "internal/dnspolicy/upstream_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include "internal/runtime/format.h"
#include "internal/runtime/utf8_path.h"
#include "internal/netio/system_roots.h"

namespace velora::dnspolicy {
namespace {

Error OpenSslError(std::string_view what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return Errorf("%s: %s", what, buf);
}

}  // namespace

UpstreamTls::UpstreamTls(const UpstreamTlsSettings& settings) {
  for (const std::string& path : settings.ExtraRootFiles) {
    FILE* f = OpenFileUtf8(path, "r");
    if (f == nullptr) {
      err_ = Errorf("read TLS root file %q: cannot open", path);
      return;
    }
    // One file may hold several certificates; this count shows whether the current file added any,
    // so an empty file is an error even after a good one.
    size_t before = extraRoots_.size();
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) extraRoots_.push_back(cert);
    std::fclose(f);
    ERR_clear_error();  // the end of the file reads as an error
    if (extraRoots_.size() == before) {
      err_ = Errorf("read TLS root file %q: no certificate", path);
      return;
    }
  }
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) {
    err_ = OpenSslError("create TLS context");
    return;
  }
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  (void)tlsroots::LoadSystemRoots(ctx_);  // no system roots: extra roots only
  AddExtraRoots(ctx_);
}

// X509_STORE_add_cert takes its own reference, so freeing here does not pull the certificates from
// a context filled by AddExtraRoots.
UpstreamTls::~UpstreamTls() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  for (X509* cert : extraRoots_) X509_free(cert);
}

void UpstreamTls::AddExtraRoots(SSL_CTX* other) const {
  X509_STORE* store = SSL_CTX_get_cert_store(other);
  for (X509* cert : extraRoots_) {
    if (X509_STORE_add_cert(store, cert) != 1) ERR_clear_error();  // already present
  }
}

}  // namespace velora::dnspolicy
