/*
 * Validates an upstream's settings in a fixed order and returns the host, port and path to use;
 * the first check that fails decides the error. Server name, bootstrap address and transport come
 * first, then the address is read either as a URL by DohEndpoint or as host:port. Both forms then
 * pass the same final checks on address kind, port and host text.
 */
#include "internal/dnspolicy/endpoint.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "internal/dnspolicy/curl_url.h"
#include "internal/netaddr/host_port.h"
#include "internal/netaddr/ip_address.h"
#include "internal/dnspolicy/text_util.h"

namespace velora::dnspolicy {
namespace {

constexpr size_t kMaxHostLength = 253;
constexpr const char* kDefaultDohPath = "/dns-query";

// Empty text passes, so callers test for that themselves. A length of 253 is accepted and 254 is
// not.
bool BadHostText(std::string_view host) {
  return host.size() > kMaxHostLength || host.find_first_of("\r\n/\t ") != std::string_view::npos;
}

// The URL text's authority and whether a path follows it ("https://h" has none,
// "https://h/" has "/"; the URL parser reports "/" for both, and it reads
// "https:///x" as host "x" where the authority is plainly empty).
struct UrlShape {
  bool hasAuthority = false;
  bool hasPath = false;
};
UrlShape ShapeOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  return UrlShape{(end == std::string_view::npos ? url.size() : end) > start,
                  end != std::string_view::npos && url[end] == '/'};
}

Result<DnsEndpoint> DohEndpoint(const std::string& addr) {
  const UrlShape shape = ShapeOf(addr);
  if (!shape.hasAuthority) return kErrInvalidDohUrl;
  CurlUrl url(curl_url());
  if (!url) return kErrInvalidDohUrl;
  // Unknown schemes are let through the parser and refused by the https check below. PATH_AS_IS
  // keeps dot segments as written.
  if (curl_url_set(url.get(), CURLUPART_URL, addr.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) !=
      CURLUE_OK) {
    return kErrInvalidDohUrl;
  }
  auto scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  auto host = UrlPart(url.get(), CURLUPART_HOST);
  if (!scheme || AsciiLower(*scheme) != "https" || !host || host->empty() ||
      UrlPart(url.get(), CURLUPART_USER) || UrlPart(url.get(), CURLUPART_PASSWORD) ||
      UrlPart(url.get(), CURLUPART_OPTIONS) || UrlPart(url.get(), CURLUPART_QUERY) ||
      UrlPart(url.get(), CURLUPART_FRAGMENT)) {
    return kErrInvalidDohUrl;
  }
  DnsEndpoint out;
  out.host = *host;
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.port = 443;
  // Read without the default-port flag, so a URL that names no port yields nothing here and 443
  // stays.
  if (auto port = UrlPart(url.get(), CURLUPART_PORT)) {
    const long long n = netaddr::PortNumber(*port);
    out.port = n < 0 || n > 65535 ? 0 : static_cast<int>(n);
  }
  auto path = UrlPart(url.get(), CURLUPART_PATH);
  out.path = path && !path->empty() && shape.hasPath ? *path : kDefaultDohPath;
  return out;
}

}  // namespace

Result<DnsEndpoint> Endpoint(const UpstreamConfig& upstream) {
  if (!upstream.ServerName.empty() && BadHostText(upstream.ServerName)) return kErrInvalidDnsServerName;
  if (!upstream.BootstrapAddress.empty()) {
    auto addr = netaddr::ParseIPAddr(upstream.BootstrapAddress);
    if (!addr || addr->IsMulticast() || addr->IsUnspecified()) return kErrInvalidDnsBootstrap;
  }
  const std::string proto = AsciiLower(TrimSpace(upstream.Proto));
  // An empty transport is accepted and its address is read as host:port, as for udp.
  if (!proto.empty() && proto != "udp" && proto != "tcp" && proto != "tls" && proto != "dot" && proto != "doh" &&
      proto != "https") {
    return kErrUnsupportedDnsTransport;
  }
  DnsEndpoint out;
  if (proto == "doh" || proto == "https") {
    auto doh = DohEndpoint(upstream.Addr);
    if (!doh.ok()) return doh.error();
    out = std::move(*doh);
  } else {
    auto split = netaddr::SplitHostPort(upstream.Addr);
    if (!split) return kErrInvalidDnsEndpoint;
    out.host = std::move(split->host);
    const long long n = netaddr::PortNumber(split->port);
    out.port = n < 0 || n > 65535 ? 0 : static_cast<int>(n);
  }
  // Host names do not parse as addresses and pass this check.
  if (auto addr = netaddr::ParseIPAddr(out.host); addr && (addr->IsMulticast() || addr->IsUnspecified())) {
    return kErrUnsupportedDnsAddress;
  }
  if (out.port < 1 || out.port > 65535 || out.host.empty() || BadHostText(out.host)) return kErrInvalidDnsEndpoint;
  return out;
}

}  // namespace velora::dnspolicy
