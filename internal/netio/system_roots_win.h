// Internal to system_roots_win.cc; declared here for its test.
#pragma once

#include <openssl/ssl.h>

namespace velora::tlsroots {

// Adds to ctx's store the certificates of the `roots` store (an HCERTSTORE) that the
// `disallowed` store (an HCERTSTORE, may be null) does not hold: Windows distrusts a
// root placed there even while it stays in ROOT. Returns how many were added.
int AddRootsNotDisallowed(SSL_CTX* ctx, void* roots, void* disallowed);

}  // namespace velora::tlsroots
