/*
 * Runs a download as a loop of single-request hops: the current URL is split, its host looked up,
 * the answer turned into numeric addresses, and those are handed to one exchange. Redirects come
 * back to the loop instead of being followed inside the exchange, so a new host passes the same
 * scheme check and lookup as the first. One deadline, fixed before the first hop, covers the
 * lookups and transfers of all hops together. The request object is reused: its sinks, limits and
 * socket opener are set once, while the URL, addresses and remaining time are replaced on each
 * hop.
 */
#include "desktop/network/physical/uplink_http_get.h"

#include <curl/curl.h>

#include <memory>

#include "internal/netio/dns_stub.h"
#include "internal/netaddr/ip_address.h"
#include "internal/netio/https_exchange.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// Applies to the copied dialer that asks a named resolver; the caller's dialer keeps its own
// connect limit.
constexpr auto kDNSConnectLimit = std::chrono::seconds(3);

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The parts of a URL the download needs.
struct UrlParts {
  std::string scheme, host, port, redacted;
};

// The first URL and every redirect target pass through here, so a redirect cannot lead to a scheme
// other than http or https.
Result<UrlParts> SplitUrl(const std::string& url) {
  std::optional<netio::HttpUrlParts> parts = netio::SplitHttpUrl(url);
  if (!parts) return Errorf("invalid address %s", RedactedUrl(url));
  if (parts->scheme != "http" && parts->scheme != "https") return Errorf("unsupported address %s", RedactedUrl(url));
  return UrlParts{parts->scheme, parts->host, parts->port, RedactedUrl(url)};
}

// The resolver's answer as the addresses the exchange is pinned to.
Result<std::vector<netaddr::IPAddr>> PinnedAddresses(const std::string& host, const std::vector<std::string>& found) {
  std::vector<netaddr::IPAddr> pinned;
  for (const std::string& text : found) {
    std::optional<netaddr::IPAddr> ip = netaddr::ParseIPAddr(text);
    if (!ip) return Errorf("lookup %s: not an IP address: %q", host, text);
    pinned.push_back(*ip);
  }
  // An empty list must not reach the exchange, which would then have no address to pin the host
  // to.
  if (pinned.empty()) return Errorf("lookup %s: no such host", host);
  return pinned;
}

// Resolves `host` with the attempt's resolver.
Result<std::vector<std::string>> ResolveHost(const Ctx& ctx, PhysicalDialer& dialer, const std::string& dns,
                                             const std::string& host, Clock::time_point deadline) {
  if (dns.empty()) return dialer.Resolve(ctx, host, deadline);
  if (netaddr::ParseIPAddr(host)) return std::vector<std::string>{host};  // a literal asks no resolver
  // A copy, so the changed limit and cleared resolvers do not reach the caller's dialer; the other
  // settings carry over to the connection to the DNS server.
  PhysicalDialerSettings settings = dialer.settings();
  settings.connect_limit = kDNSConnectLimit;
  settings.resolvers.clear();
  PhysicalDialer dnsDialer(std::move(settings));
  return ResolveWithServer(ctx, dnsDialer, dns, host, deadline);
}

}  // namespace

std::string RedactedUrl(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    curl_url_set(u.get(), part, nullptr, 0);
  }
  // libcurl allocates this string, so it is copied into `out` before curl_free releases it.
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return url;
  std::string out = text;
  curl_free(text);
  return out;
}

Error UplinkHttpGet(const Ctx& ctx, PhysicalDialer& dialer, const std::string& dnsServer, const std::string& url,
                    const UplinkGetOptions& options) {
  if (Error err = ctx->Err()) return err;
  // The labels change error texts only; the request itself uses `url` and `dnsServer`.
  const std::string urlText = options.urlLabel.empty() ? url : options.urlLabel;
  const std::string via = options.resolverLabel.empty() ? dnsServer : options.resolverLabel;
  // %w keeps the cause attached, so a caller can still test for a particular error such as
  // kErrInsecureRedirect.
  auto requestError = [&](const Error& cause) { return Errorf("HTTP GET %s via DNS %s: %w", urlText, via, cause); };

  netio::HttpsRequest request;
  // Plain http is allowed in the exchange because the loop below decides about schemes: a feed may
  // start on http, but may not drop to it from https.
  request.allowPlainHttp = true;
  request.caFile = options.caFile;
  request.connectLimit = options.connectLimit;
  request.onBody = options.body ? options.body : [](std::string_view) { return Error(); };
  // Every socket goes through the dialer (or the caller's opener), with its controls.
  request.openSocket = [&](const netio::HttpsSocketTarget& target) -> Result<curl_socket_t> {
    const std::string address = netaddr::FormatIPAddr(target.address);
    Result<int> fd = options.openSocket ? options.openSocket(target.family, target.socktype, address)
                                        : dialer.OpenSocket(target.family, target.socktype, address);
    if (!fd.ok()) return fd.error();
    return static_cast<curl_socket_t>(*fd);
  };
  // Saturating, so a very large limit becomes the latest time point instead of overflowing into
  // the past.
  const Clock::time_point deadline = SaturatingAdd(Clock::now(), options.totalLimit);
  std::string current = url;
  for (int hop = 0;; ++hop) {
    auto parts = SplitUrl(current);
    if (!parts.ok()) return requestError(parts.error());
    // Runs before the lookup, so a hop whose host cannot be resolved is reported too.
    if (options.onRequest) options.onRequest(parts->scheme, parts->redacted);
    Result<std::vector<std::string>> addresses = options.resolveHost
                                                     ? options.resolveHost(parts->host)
                                                     : ResolveHost(ctx, dialer, dnsServer, parts->host, deadline);
    // A pinned endpoint decides alone; its refusal is the download's error.
    if (!addresses.ok() && options.resolveHost) return addresses.error();
    // Cancellation can surface as a failed lookup, so the context is asked first and its error
    // returned without the request text around it.
    if (!addresses.ok()) {
      if (Error err = ctx->Err()) return err;
      return requestError(addresses.error());
    }
    Result<std::vector<netaddr::IPAddr>> pinned = PinnedAddresses(parts->host, *addresses);
    if (!pinned.ok()) return requestError(pinned.error());
    // Lookups and earlier hops use up the limit: with 10 s in all and 4 s gone, this transfer gets
    // 6 s. libcurl counts timeouts in whole milliseconds and takes 0 as no limit, so less than 1
    // ms left ends the download here.
    const Clock::duration left = deadline - Clock::now();
    if (left < std::chrono::milliseconds(1)) return requestError(Error::New("i/o timeout"));
    request.url = current;
    request.pinned = std::move(*pinned);
    request.totalLimit = left;
    const netio::HttpsResult answer = netio::ExchangeHttps(ctx, request);
    // The order of these checks matters: a cancelled context or an error from the body callback
    // can also end the transfer with a curl error code, which would hide the real cause if it were
    // read first.
    if (Error err = ctx->Err()) return err;
    if (answer.bodyError) return answer.bodyError;
    if (answer.code != CURLE_OK) {
      return requestError(answer.socketError ? answer.socketError : Error::New(curl_easy_strerror(answer.code)));
    }
    // A 3xx answer without a Location is not followed; it falls through to the status check and is
    // reported as a failure.
    if (answer.status >= 300 && answer.status <= 399 && !answer.location.empty()) {
      // With a limit of 10, the tenth redirect arrives at hop 9 (10 > 10 is false) and is
      // followed; the eleventh, at hop 10, is refused. A limit of 0 refuses the first.
      if (hop + 1 > options.maxRedirects) return requestError(Errorf("stopped after %d redirects", options.maxRedirects));
      auto nextParts = SplitUrl(answer.location);
      if (!nextParts.ok()) return requestError(nextParts.error());
      // Compares with the hop just made, not with the first URL, so http to https and back to http
      // is refused as well.
      if (parts->scheme == "https" && nextParts->scheme != "https") return requestError(kErrInsecureRedirect);
      current = answer.location;
      continue;
    }
    if (answer.status < 200 || answer.status > 299) {
      return Errorf("HTTP %s via DNS %s returned %s", urlText, via, answer.reason);
    }
    return Error();
  }
}

}  // namespace velora
