/*
 * Leaves trust to OpenSSL's default locations; the other two functions have nothing to do here.
 */
#include <openssl/err.h>

#include "internal/runtime/format.h"
#include "internal/netio/system_roots.h"

namespace velora::tlsroots {

Error LoadSystemRoots(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) == 1) return Error();
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  // Emptied so that a later SSL_get_error does not report this failure.
  ERR_clear_error();
  return Errorf("load the system root certificates: %s", buf);
}

void RefuseBarredChains(SSL_CTX*) {}

bool CurlNeedsNativeRoots() { return false; }

}  // namespace velora::tlsroots
