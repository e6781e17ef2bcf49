/*
 * Sends one JSON POST at a time to the configured URL and maps the outcome to a fixed set of route
 * sync errors. Post refuses a bad URL, another scheme or an empty address list before any network
 * work, then hands the request to netio::ExchangeHttps with the kept handle. One mutex guards that
 * handle, so closing waits for a running request to end.
 */
#include "desktop/network/routesync/route_sync_http.h"

#include "internal/netio/https_exchange.h"
#include "internal/runtime/format.h"

namespace velora {

Result<routeSyncUrlParts> routeSyncUrl(const std::string& url) {
  std::optional<netio::HttpUrlParts> parts = netio::SplitHttpUrl(url);
  if (!parts) return Errorf("invalid URL %q", url);
  return routeSyncUrlParts{parts->scheme, parts->host, parts->port, parts->path};
}

routeSyncHttpClient::routeSyncHttpClient(routeSyncHttpSettings settings) : settings_(std::move(settings)) {}

routeSyncHttpClient::~routeSyncHttpClient() { CloseIdleConnections(); }

void routeSyncHttpClient::CloseIdleConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  handle_.Close();
}

Result<routeSyncHttpAnswer> routeSyncHttpClient::Post(const Ctx& ctx, const std::string& json) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<routeSyncUrlParts> url = routeSyncUrl(settings_.url);
  if (!url.ok()) return url.error();
  if (url->scheme != "https") return Error::New("route sync requires https");
  // Nothing pinned: no address may be connected to, and the name is never resolved.
  if (settings_.addresses.empty()) return kErrRouteSyncDestination;

  netio::HttpsRequest request;
  request.url = settings_.url;
  request.method = "POST";
  request.body = json;
  request.headers = {"Content-Type: application/json"};
  request.username = settings_.username;
  request.password = settings_.password;
  request.caFile = settings_.caFile;
  request.pinned = settings_.addresses;
  // The connect limit grows with the list: three addresses at the default 1000 ms give 3000 ms.
  // The total limit stays fixed.
  request.connectLimit = settings_.connectPerAddress * static_cast<long>(settings_.addresses.size());
  request.totalLimit = settings_.total;
  request.maxBody = settings_.maxBody;
  netio::HttpsResult answer = netio::ExchangeHttps(ctx, request, &handle_);
  // Tested before the curl code, so an oversized body is reported as such whatever code came with
  // it.
  if (answer.overLimit) return kErrRouteSyncResponseSize;
  if (answer.peerRefused && answer.code != CURLE_OK) return kErrRouteSyncDestination;
  if (answer.code == CURLE_FAILED_INIT && answer.status == 0) return Error::New("cannot start an HTTP client");
  if (answer.code != CURLE_OK) {
    // A finished context takes precedence, so a cancelled request is not reported as an
    // unreachable endpoint.
    if (ctx->Done()) return ctx->Err();
    if (answer.code == CURLE_COULDNT_CONNECT || answer.code == CURLE_OPERATION_TIMEDOUT) return kErrRouteSyncUnreachable;
    return Error::New(std::string("route sync transport: ") + curl_easy_strerror(answer.code));
  }
  // Only 3xx becomes an error here; statuses such as 404 or 500 go back with their body for the
  // caller to judge.
  if (answer.status >= 300 && answer.status < 400) return kErrRouteSyncRedirect;
  return routeSyncHttpAnswer{answer.status, std::move(answer.body)};
}

}  // namespace velora
