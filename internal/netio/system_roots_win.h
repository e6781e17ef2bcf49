// Internal to system_roots_win.cc; declared here for its test.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <vector>

namespace velora::tlsroots {

// Adds to ctx's store the certificates of the `roots` store (an HCERTSTORE) that the
// `disallowed` store (an HCERTSTORE, may be null) does not hold: Windows distrusts a
// root placed there even while it stays in ROOT. Returns how many were added.
int AddRootsNotDisallowed(SSL_CTX* ctx, void* roots, void* disallowed);

// A certificate by the SHA-256 of its encoding.
using CertDigest = std::array<unsigned char, 32>;

// The digests of the certificates of the `disallowed` store (an HCERTSTORE; null: none),
// sorted.
std::vector<CertDigest> DisallowedDigests(void* disallowed);

// Makes ctx's peer verification refuse a chain that holds a certificate of `digests`
// (sorted) anywhere in it, leaf and intermediates as well as the root: Windows distrusts
// each certificate in the Disallowed store wherever it appears.
void RefuseDisallowedChains(SSL_CTX* ctx, std::vector<CertDigest> digests);

// The verification RefuseDisallowedChains installs: OpenSSL's own, then every certificate
// of the built chain against `digests` (a sorted std::vector<CertDigest>); a barred one
// fails it with X509_V_ERR_CERT_REJECTED.
int VerifyChainNotDisallowed(X509_STORE_CTX* store_ctx, void* digests);

}  // namespace velora::tlsroots
