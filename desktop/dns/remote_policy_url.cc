/*
 * Takes a rules URL apart with libcurl's URL parser and either accepts it for a download or turns
 * it into the short form for logs. Both entry points go through Parse: ParseRemotePolicyUrl
 * refuses user information, while RemotePolicyUrlLabel lets it through, since the label is put
 * together from scheme, host, port and path and so drops it. No state is kept between calls.
 */
#include "desktop/dns/remote_policy_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "internal/netaddr/host_port.h"

namespace velora {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> Part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  // A part that the URL lacks makes curl_url_get fail, which becomes nullopt; text that it does
  // return belongs to the caller and is copied before curl_free.
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool HasUserInfo(const std::string& url) {
  // An "@" anywhere before the path is user information, even an empty one.
  const size_t authority = url.find("//");
  if (authority == std::string::npos) return false;
  const size_t end = url.find_first_of("/?#", authority + 2);
  return url.substr(authority + 2, end == std::string::npos ? std::string::npos : end - authority - 2).find('@') !=
         std::string::npos;
}

std::optional<RemotePolicyUrl> Parse(const std::string& url, bool allowUserInfo) {
  // "https:///path" has an empty authority; curl would take the path's first segment as
  // the host.
  const size_t authority = url.find("//");
  if (authority == std::string::npos || url.compare(authority, 3, "///") == 0) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // CURLU_NON_SUPPORT_SCHEME lets schemes this libcurl cannot transfer parse as well, so the http
  // and https test below decides.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  if (!allowUserInfo && (Part(u.get(), CURLUPART_USER) || Part(u.get(), CURLUPART_PASSWORD) || HasUserInfo(url))) {
    return std::nullopt;
  }
  RemotePolicyUrl parsed;
  std::optional<std::string> scheme = Part(u.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = Part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  parsed.scheme = Lower(*scheme);
  if (parsed.scheme != "http" && parsed.scheme != "https") return std::nullopt;
  parsed.host = Lower(*host);
  // "[::1]" is kept as "::1"; BracketHost puts the brackets back for the label.
  if (parsed.host.size() > 2 && parsed.host.front() == '[') parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
  parsed.path = Part(u.get(), CURLUPART_PATH).value_or("");
  parsed.port = Part(u.get(), CURLUPART_PORT).value_or("");
  return parsed;
}

}  // namespace

std::optional<RemotePolicyUrl> ParseRemotePolicyUrl(const std::string& url) { return Parse(url, false); }

std::string RemotePolicyUrlLabel(const std::string& url) {
  std::optional<RemotePolicyUrl> parsed = Parse(url, true);
  if (!parsed) return "[invalid URL]";
  return parsed->scheme + "://" + netaddr::BracketHost(parsed->host) + (parsed->port.empty() ? "" : ":" + parsed->port) + parsed->path;
}

}  // namespace velora
