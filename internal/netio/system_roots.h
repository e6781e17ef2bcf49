// The operating system's trusted root certificates for an OpenSSL context.
//
// Linux: OpenSSL's default locations (the distribution's bundle and hashed folder, or
// SSL_CERT_FILE / SSL_CERT_DIR). Windows: the "ROOT" system store; the OpenSSL built
// for Windows has no usable default locations there.
#pragma once

#include <openssl/ssl.h>

#include "internal/runtime/error.h"

namespace velora::tlsroots {

// Adds the system's roots to ctx's certificate store; certificates already present are
// left as they are. An error means no system root could be added (the store keeps what
// it had, e.g. roots the configuration adds).
Error LoadSystemRoots(SSL_CTX* ctx);

// Makes ctx's peer verification refuse a chain that holds a certificate the system bars,
// wherever it stands in the chain (Windows: its "Disallowed" store). On Linux the
// distribution's bundle is the whole of the system's trust and nothing is added.
void RefuseBarredChains(SSL_CTX* ctx);

// Whether libcurl must be told to use the system's store (CURLSSLOPT_NATIVE_CA): true on
// Windows, where its OpenSSL has no usable default locations; on Linux its defaults
// already are the system's roots.
bool CurlNeedsNativeRoots();

}  // namespace velora::tlsroots
