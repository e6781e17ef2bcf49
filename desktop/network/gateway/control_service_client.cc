/*
 * Sends one request through ExchangeHttps and turns its outcome into a reply or an error. The
 * outcome is judged in a fixed order: cancellation, failed setup, an over-long body, transport
 * errors, redirects, and last the normal reply. Other HTTP statuses, such as 404 or 500, are
 * returned as replies for the caller to judge.
 */
#include "desktop/network/gateway/control_service_client.h"

#include "internal/netio/https_exchange.h"

namespace velora {

const Error errControlServiceRedirect = Error::New("control service redirects are forbidden");
const Error errControlServicePlainHTTP = Error::New("device credentials are never sent over plain HTTP");

Result<controlServiceReply> sendControlServiceRequest(const Ctx& ctx, const controlServiceCall& call) {
  const bool plain = call.url.size() >= 5 && (call.url.compare(0, 5, "http:") == 0 || call.url.compare(0, 5, "HTTP:") == 0);
  if (plain && (!call.username.empty() || !call.password.empty())) return errControlServicePlainHTTP;
  // A method other than exactly "POST" goes out as GET.
  const netio::HttpsRequest request{.url = call.url,
                                    .method = call.method == "POST" ? "POST" : "GET",
                                    .body = call.body,
                                    .headers = {"Content-Type: application/json"},
                                    .allowPlainHttp = true,
                                    .http1Only = true,
                                    .username = call.username,
                                    .password = call.password,
                                    .caFile = call.ca_file,
                                    .totalLimit = call.limit,
                                    .maxBody = call.max_body};
  netio::HttpsResult result = netio::ExchangeHttps(ctx, request);
  // Comes before the transfer code, so a cancelled call reports the context's error and not the
  // transport failure that the cancellation caused.
  if (Error err = ctx->Err()) return err;
  if (result.code == CURLE_FAILED_INIT && result.status == 0) return Error::New("out of memory");
  controlServiceReply reply;
  reply.status = result.status;
  // Tested before the transfer code, so an over-long answer reaches the caller as a reply marked
  // oversize, whatever code the transfer ended with.
  if (result.overLimit) {
    reply.body = std::move(result.body);
    reply.oversize = true;
    return reply;
  }
  if (result.code != CURLE_OK) return Error::New(curl_easy_strerror(result.code));
  if (reply.status >= 300 && reply.status <= 399) return errControlServiceRedirect;
  reply.body = std::move(result.body);
  return reply;
}

}  // namespace velora
