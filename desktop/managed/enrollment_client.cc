#include "desktop/managed/enrollment_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "internal/jsontext/json_dump.h"
#include "internal/netio/curl_system_trust.h"
#include "internal/netio/system_roots.h"

namespace velora {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Exchange {
  Ctx ctx;
  const EnrollmentTlsSettings* tls = nullptr;
  std::string body;
  bool overLimit = false;
};

size_t Body(char* data, size_t size, size_t n, void* clientp) {
  auto* x = static_cast<Exchange*>(clientp);
  if (x->body.size() + size * n > kEnrollmentResponseLimit) {
    x->overLimit = true;
    return 0;
  }
  x->body.append(data, size * n);
  return size * n;
}

int Progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(clientp)->ctx->Done() ? 1 : 0;
}

// Adds the CA file's certificates to the roots curl has already loaded.
CURLcode AddRoots(CURL*, void* sslctx, void* clientp) {
  auto* x = static_cast<Exchange*>(clientp);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const std::string& der : x->tls->extraRoots) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    X509_STORE_add_cert(store, cert);  // a certificate the store holds already is kept once
    X509_free(cert);
  }
  tlsroots::RefuseBarredChains(ctx);  // in place of the system-trust callback
  return CURLE_OK;
}

}  // namespace

Error EnrollmentControl::Enroll(const Ctx& ctx, const std::string& url, const EnrollmentTlsSettings& tls,
                                const std::string& account, const std::string& name, bool clientOnly,
                                const std::string& clientVersion, const std::string& token,
                                EnrollmentResponse* out) const {
  *out = EnrollmentResponse{};
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  nlohmann::ordered_json request = {{"account_id", account}, {"client_version", clientVersion}, {"name", name}};
  std::string payload;
  try {
    payload = jsontext::Dump(request);
  } catch (const nlohmann::json::exception&) {
    return Error::New("enrollment_request_invalid");
  }
  const std::string authorization = "Authorization: Bearer " + token;
  curl_slist* raw = curl_slist_append(nullptr, authorization.c_str());
  if (raw != nullptr) raw = curl_slist_append(raw, "Content-Type: application/json");
  std::unique_ptr<curl_slist, CurlDeleter> headers(raw);
  std::unique_ptr<CURL, CurlDeleter> curl(init == CURLE_OK ? curl_easy_init() : nullptr);
  if (!curl || !headers) return Error::New("enrollment_request_invalid");
  if (ctx->Err()) return Error::New("enrollment_outcome_uncertain");

  Exchange x;
  x.ctx = ctx;
  x.tls = &tls;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_SSL_ENABLE_ALPN, 1L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  tlsroots::UseSystemTrust(c);
  if (!tls.extraRoots.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, AddRoots);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &x);
  }
  const CURLcode rc = curl_easy_perform(c);
  // These end before the request is written: the TLS handshake completes (the server's
  // certificate checked) before curl sends a byte of it.
  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    return Error::WithPayload(
        "enrollment_tls_untrusted: the control service's certificate is not trusted; nothing was sent and the token "
        "was not used. Name the CA that issued it with --ca-cert",
        EnrollmentNotSent{});
  }
  if (rc == CURLE_SSL_CONNECT_ERROR) {
    return Error::WithPayload(
        "enrollment_tls_failed: the TLS handshake with the control service failed; nothing was sent and the token "
        "was not used",
        EnrollmentNotSent{});
  }
  if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT) {
    return Error::WithPayload(
        "enrollment_unreachable: the control service could not be reached; nothing was sent and the token was not "
        "used",
        EnrollmentNotSent{});
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // An answer of any status means the request arrived; the body's fate matters only
  // for a 201.
  char* location = nullptr;
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
  const bool redirect = location != nullptr && (status == 301 || status == 302 || status == 303 || status == 307 ||
                                                status == 308);
  // A redirect is refused like a failed exchange: it is no answer of the service.
  if (status == 0 || redirect) return Error::New("enrollment_outcome_uncertain");
  if (status != 201) return Error::New("enrollment_rejected_uncertain");
  if (x.overLimit || rc != CURLE_OK) return Error::New("enrollment_response_limit_uncertain");

  Result<EnrollmentResponse> decoded = DecodeEnrollmentResponse(x.body);
  if (!decoded.ok()) return decoded.error();
  if (Error err = ValidateEnrollment(*decoded, account, name, clientVersion, clientOnly)) return err;
  *out = std::move(*decoded);
  return Error();
}

}  // namespace velora
