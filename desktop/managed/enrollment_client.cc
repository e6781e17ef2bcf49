#include "desktop/managed/enrollment_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "internal/jsontext/json_dump.h"
#include "internal/netio/https_exchange.h"

namespace velora {
namespace {

// Adds the CA file's certificates to the roots curl has already loaded.
void AddRoots(const EnrollmentTlsSettings& tls, SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const std::string& der : tls.extraRoots) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    X509_STORE_add_cert(store, cert);  // a certificate the store holds already is kept once
    X509_free(cert);
  }
}

}  // namespace

Error EnrollmentControl::Enroll(const Ctx& ctx, const std::string& url, const EnrollmentTlsSettings& tls,
                                const std::string& account, const std::string& name, bool clientOnly,
                                const std::string& clientVersion, const std::string& token,
                                EnrollmentResponse* out) const {
  *out = EnrollmentResponse{};
  nlohmann::ordered_json fields = {{"account_id", account}, {"client_version", clientVersion}, {"name", name}};
  std::string payload;
  try {
    payload = jsontext::Dump(fields);
  } catch (const nlohmann::json::exception&) {
    return Error::New("enrollment_request_invalid");
  }
  if (ctx->Err()) return Error::New("enrollment_outcome_uncertain");

  netio::HttpsRequest request;
  request.url = url;
  request.method = "POST";
  request.body = payload;
  request.headers = {"Authorization: Bearer " + token, "Content-Type: application/json"};
  request.allowPlainHttp = true;
  request.http1Only = true;
  request.totalLimit = limit;
  request.maxBody = kEnrollmentResponseLimit;
  if (!tls.extraRoots.empty()) request.addRoots = [&tls](SSL_CTX* sslCtx) { AddRoots(tls, sslCtx); };
  const netio::HttpsResult x = netio::ExchangeHttps(ctx, request);
  const CURLcode rc = x.code;
  if (rc == CURLE_FAILED_INIT && x.status == 0) return Error::New("enrollment_request_invalid");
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
  const long status = x.status;
  // An answer of any status means the request arrived; the body's fate matters only
  // for a 201.
  const bool redirect = !x.location.empty() && (status == 301 || status == 302 || status == 303 || status == 307 ||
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
