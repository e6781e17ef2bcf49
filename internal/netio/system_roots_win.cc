#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "internal/runtime/format.h"
#include "internal/netio/system_roots.h"

namespace velora::tlsroots {

Error LoadSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) {
    return Errorf("open the system root store: Windows error %d", static_cast<unsigned>(GetLastError()));
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  PCCERT_CONTEXT entry = nullptr;
  // Each call releases the previous entry; the last call returns null with none held.
  while ((entry = CertEnumCertificatesInStore(system, entry)) != nullptr) {
    const unsigned char* der = entry->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded));
    if (cert == nullptr) continue;  // a certificate OpenSSL cannot read is no root for it
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  CertCloseStore(system, 0);
  ERR_clear_error();  // unreadable or refused entries leave errors behind
  if (added == 0) return Error::New("the system root store holds no usable certificate");
  return Error();
}

bool CurlNeedsNativeRoots() { return true; }

}  // namespace velora::tlsroots
