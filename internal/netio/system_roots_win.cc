/*
 * Copies the Windows ROOT store into an OpenSSL context and makes its peer verification refuse
 * chains holding a Disallowed certificate. Barred roots are skipped while copying; barred leaves
 * and intermediates can only be caught later, so their digests are kept with the context and
 * searched after OpenSSL has built a chain. Both public loaders install that check, and the latest
 * installation replaces the list. The system stores are read only during these calls, so later
 * changes to them need another call.
 */
#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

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
    // d2i_X509 moves the pointer it is given, hence the separate variable rather than the entry's
    // own field.
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded));
    if (cert == nullptr) continue;  // a certificate OpenSSL cannot read is no root for it
    // The store takes its own reference, so ours is freed either way. A certificate already
    // present also counts, which lets a repeated load succeed.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // unreadable or refused entries leave errors behind
  return added;
}

std::vector<CertDigest> DisallowedDigests(void* disallowed) {
  std::vector<CertDigest> out;
  if (disallowed == nullptr) return out;
  PCCERT_CONTEXT entry = nullptr;
  while ((entry = CertEnumCertificatesInStore(static_cast<HCERTSTORE>(disallowed), entry)) != nullptr) {
    CertDigest digest;
    if (EVP_Digest(entry->pbCertEncoded, entry->cbCertEncoded, digest.data(), nullptr, EVP_sha256(), nullptr) == 1) {
      out.push_back(digest);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

int VerifyChainNotDisallowed(X509_STORE_CTX* store_ctx, void* digests) {
  // Must come first: it builds the chain searched below, and its own failure keeps its own error
  // code.
  if (X509_verify_cert(store_ctx) != 1) return 0;
  const auto& barred = *static_cast<const std::vector<CertDigest>*>(digests);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store_ctx);
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    CertDigest digest;
    unsigned int length = 0;
    // A certificate that cannot be hashed is refused like a barred one. With leaf, intermediate
    // and root at 0, 1 and 2, a barred intermediate is reported at depth 1.
    if (X509_digest(cert, EVP_sha256(), digest.data(), &length) != 1 || length != digest.size() ||
        std::binary_search(barred.begin(), barred.end(), digest)) {
      X509_STORE_CTX_set_current_cert(store_ctx, cert);
      X509_STORE_CTX_set_error_depth(store_ctx, i);
      X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_REJECTED);
      return 0;
    }
  }
  return 1;
}

namespace {

// The digests live as long as the context: its extra data frees them with it.
int DigestsIndex() {
  // Registered once per process, since each registration would yield a different slot.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::vector<CertDigest>*>(data);
      });
  return index;
}

}  // namespace

void RefuseDisallowedChains(SSL_CTX* ctx, std::vector<CertDigest> digests) {
  auto* held = new std::vector<CertDigest>(std::move(digests));
  // Setting extra data does not run the free callback, so the old list is deleted by hand; on a
  // first call it is null. No handshake may be using the context meanwhile.
  delete static_cast<std::vector<CertDigest>*>(SSL_CTX_get_ex_data(ctx, DigestsIndex()));
  SSL_CTX_set_ex_data(ctx, DigestsIndex(), held);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyChainNotDisallowed, held);
}

void RefuseBarredChains(SSL_CTX* ctx) {
  HCERTSTORE disallowed = CertOpenSystemStoreW(0, L"Disallowed");  // none: nothing is barred
  RefuseDisallowedChains(ctx, DisallowedDigests(disallowed));
  if (disallowed != nullptr) CertCloseStore(disallowed, 0);
}

Error LoadSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) {
    return Errorf("open the system root store: Windows error %d", static_cast<unsigned>(GetLastError()));
  }
  HCERTSTORE disallowed = CertOpenSystemStoreW(0, L"Disallowed");  // none: nothing is barred
  const int added = AddRootsNotDisallowed(ctx, system, disallowed);
  // Installed even when no root was added, so chains to a configured CA are checked too. The
  // digests are copies, so the stores can close next.
  RefuseDisallowedChains(ctx, DisallowedDigests(disallowed));
  if (disallowed != nullptr) CertCloseStore(disallowed, 0);
  CertCloseStore(system, 0);
  if (added == 0) return Error::New("the system root store holds no usable certificate");
  return Error();
}

bool CurlNeedsNativeRoots() { return true; }

}  // namespace velora::tlsroots
