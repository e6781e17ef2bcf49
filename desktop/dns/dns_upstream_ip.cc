/*
 * Finds the literal IP address behind a configured DNS upstream without any name lookup. The
 * transport is parsed first because it decides how the address is read: as an https URL for DoH,
 * which libcurl's URL parser takes apart, or as host and port for the rest. A bootstrap address
 * then replaces the host, and the result must pass the address checks. The list function runs this
 * over the local upstreams and leaves out those that fail.
 */
#include "desktop/dns/dns_upstream_ip.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "internal/netaddr/host_port.h"
#include "internal/dnspolicy/text_util.h"
#include "internal/dnspolicy/upstream_proto.h"

namespace velora {
namespace {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Only presence is reported; the copy libcurl hands out is freed here, and curl_free accepts the
// null left by an absent part.
bool HasPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  const bool has = curl_url_get(url, part, &value, 0) == CURLUE_OK && value != nullptr;
  curl_free(value);
  return has;
}

// The host of an https URL without brackets, or nullopt.
std::optional<std::string> HttpsUrlHost(const std::string& text) {
  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  // The flag lets schemes unknown to libcurl parse too, so the https test below is what turns them
  // down.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  // Both start as null because the chain below may stop before filling them, and both are freed on
  // every path after it.
  char* scheme = nullptr;
  char* host = nullptr;
  std::optional<std::string> out;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      dnspolicy::AsciiLower(scheme) == "https" && curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      !HasPart(url.get(), CURLUPART_USER) && !HasPart(url.get(), CURLUPART_PASSWORD)) {
    std::string h(host);
    // libcurl returns an IPv6 host in brackets, while the address parser wants "2606:4700::1111"
    // bare.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    out = std::move(h);
  }
  curl_free(scheme);
  curl_free(host);
  return out;
}

}  // namespace

Result<netaddr::IPAddr> dnsUpstreamIP(const UpstreamConfig& upstream) {
  auto proto = dnspolicy::ParseProto(upstream.Proto);
  if (!proto.ok()) return proto.error();
  std::string host;
  if (*proto == dnspolicy::UpstreamProto::DoH) {
    auto url_host = HttpsUrlHost(upstream.Addr);
    if (!url_host) return kErrInvalidDohUpstream;
    host = std::move(*url_host);
  } else {
    auto split = netaddr::SplitHostPort(upstream.Addr);
    if (!split || split->port.empty()) return kErrUpstreamNeedsHostPort;
    host = std::move(split->host);
  }
  auto ip = netaddr::ParseIPAddr(upstream.BootstrapAddress.empty() ? host : upstream.BootstrapAddress);
  // Loopback and link-local addresses pass; callers that can't use them must check for themselves.
  if (!ip || ip->Is4In6() || ip->IsMulticast() || ip->IsUnspecified()) return kErrUpstreamNeedsIP;
  return *ip;
}

std::vector<std::string> getCnUpstreamIPsFromConfig(const DnsProxyConfig& section) {
  std::vector<std::string> ips;
  for (const UpstreamConfig& upstream : EffectiveLocalUpstreams(section)) {
    auto ip = dnsUpstreamIP(upstream);
    if (!ip.ok()) continue;
    // Dropped before formatting, so fe80::1%eth0 and fe80::1%eth1 become one entry.
    ip->zone.clear();
    std::string text = netaddr::FormatIPAddr(*ip);
    if (std::find(ips.begin(), ips.end(), text) == ips.end()) ips.push_back(std::move(text));
  }
  return ips;
}

}  // namespace velora
