/*
 * Where curl needs the native roots, sets them on the handle and hooks a callback that has barred
 * chains refused on the SSL context.
 */
#include "internal/netio/curl_system_trust.h"

#include <openssl/ssl.h>

#include "internal/netio/system_roots.h"

namespace velora::tlsroots {

namespace {

CURLcode RefuseBarredOnContext(CURL*, void* ssl_ctx, void*) {
  RefuseBarredChains(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

}  // namespace

void UseSystemTrust(CURL* c) {
  if (!CurlNeedsNativeRoots()) return;
  // Replaces the handle's whole SSL option mask; a caller setting more options later must include
  // this bit again.
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, RefuseBarredOnContext);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, nullptr);
}

}  // namespace velora::tlsroots
