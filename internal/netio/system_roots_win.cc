#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "internal/runtime/format.h"
#include "internal/netio/system_roots.h"
#include "internal/netio/system_roots_win.h"

namespace velora::tlsroots {

int AddRootsNotDisallowed(SSL_CTX* ctx, void* roots, void* disallowed) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  PCCERT_CONTEXT entry = nullptr;
  // Each call releases the previous entry; the last call returns null with none held.
  while ((entry = CertEnumCertificatesInStore(static_cast<HCERTSTORE>(roots), entry)) != nullptr) {
    if (disallowed != nullptr) {
      PCCERT_CONTEXT barred = CertFindCertificateInStore(static_cast<HCERTSTORE>(disallowed), X509_ASN_ENCODING, 0,
                                                         CERT_FIND_EXISTING, entry, nullptr);
      if (barred != nullptr) {
        CertFreeCertificateContext(barred);
        continue;
      }
    }
    const unsigned char* der = entry->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded));
    if (cert == nullptr) continue;  // a certificate OpenSSL cannot read is no root for it
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // unreadable or refused entries leave errors behind
  return added;
}

Error LoadSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) {
    return Errorf("open the system root store: Windows error %d", static_cast<unsigned>(GetLastError()));
  }
  HCERTSTORE disallowed = CertOpenSystemStoreW(0, L"Disallowed");  // none: nothing is barred
  const int added = AddRootsNotDisallowed(ctx, system, disallowed);
  if (disallowed != nullptr) CertCloseStore(disallowed, 0);
  CertCloseStore(system, 0);
  if (added == 0) return Error::New("the system root store holds no usable certificate");
  return Error();
}

bool CurlNeedsNativeRoots() { return true; }

}  // namespace velora::tlsroots
