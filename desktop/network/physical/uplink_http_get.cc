#include "desktop/network/physical/uplink_http_get.h"

#include <curl/curl.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

#include "internal/netaddr/host_port.h"
#include "internal/netio/dns_stub.h"
#include "internal/netaddr/ip_address.h"
#include "internal/runtime/format.h"
#include "internal/netio/curl_system_trust.h"

namespace velora {
namespace {

constexpr auto kDNSConnectLimit = std::chrono::seconds(3);

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The parts of a URL the download needs.
struct UrlParts {
  std::string scheme, host, port, redacted;
};

Result<UrlParts> SplitUrl(const std::string& url) {
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Errorf("invalid address %s", RedactedUrl(url));
  }
  UrlParts parts;
  auto get = [&](CURLUPart part, std::string* out, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, flags) != CURLUE_OK) return false;
    *out = text;
    curl_free(text);
    return true;
  };
  if (!get(CURLUPART_SCHEME, &parts.scheme) || !get(CURLUPART_HOST, &parts.host) ||
      !get(CURLUPART_PORT, &parts.port, CURLU_DEFAULT_PORT)) {
    return Errorf("invalid address %s", RedactedUrl(url));
  }
  if (parts.scheme != "http" && parts.scheme != "https") return Errorf("unsupported address %s", RedactedUrl(url));
  if (parts.host.size() > 2 && parts.host.front() == '[') parts.host = parts.host.substr(1, parts.host.size() - 2);
  parts.redacted = RedactedUrl(url);
  return parts;
}

// What the callbacks of one transfer share.
struct Transfer {
  CURL* handle = nullptr;
  Ctx ctx;
  PhysicalDialer* dialer = nullptr;
  const UplinkGetOptions* options = nullptr;
  Error socketErr;
  std::string statusLine;
  bool success = false;  // a 2xx answer: its body goes to the caller
  Error bodyErr;
};

curl_socket_t OpenSocket(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(clientp);
  char host[64] = {};
  std::string target;
  if (address->family == AF_INET || address->family == AF_INET6) {
    const void* raw = address->family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr);
    inet_ntop(address->family, raw, host, sizeof host);
    target = host;
  }
  auto fd = t->options->openSocket ? t->options->openSocket(address->family, address->socktype, target)
                                   : t->dialer->OpenSocket(address->family, address->socktype, target);
  if (!fd.ok()) {
    t->socketErr = fd.error();
    return CURL_SOCKET_BAD;
  }
  return *fd;
}

int SockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_OK; }

size_t Header(char* data, size_t size, size_t n, void* clientp) {
  auto* t = static_cast<Transfer*>(clientp);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 404 Not Found\r\n" -> "404 Not Found"
    const size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    t->statusLine = std::string(rest);
  } else if (line == "\r\n" || line == "\n") {
    // The header block ended: the status decides whether the body is wanted.
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    t->success = status >= 200 && status <= 299;
  }
  return size * n;
}

size_t Body(char* data, size_t size, size_t n, void* clientp) {
  auto* t = static_cast<Transfer*>(clientp);
  if (!t->success) return size * n;  // an error page or a redirect body is dropped
  if (Error err = t->options->body(std::string_view(data, size * n))) {
    t->bodyErr = err;
    return 0;
  }
  return size * n;
}

int Progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(clientp)->ctx->Done() ? 1 : 0;
}

// Resolves `host` with the attempt's resolver.
Result<std::vector<std::string>> ResolveHost(const Ctx& ctx, PhysicalDialer& dialer, const std::string& dns,
                                             const std::string& host, Clock::time_point deadline) {
  if (dns.empty()) return dialer.Resolve(ctx, host, deadline);
  if (netaddr::ParseIPAddr(host)) return std::vector<std::string>{host};  // a literal asks no resolver
  PhysicalDialerSettings settings = dialer.settings();
  settings.connect_limit = kDNSConnectLimit;
  settings.resolvers.clear();
  PhysicalDialer dnsDialer(std::move(settings));
  return ResolveWithServer(ctx, dnsDialer, dns, host, deadline);
}

}  // namespace

std::string RedactedUrl(const std::string& url) {
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    curl_url_set(u.get(), part, nullptr, 0);
  }
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return url;
  std::string out = text;
  curl_free(text);
  return out;
}

Error UplinkHttpGet(const Ctx& ctx, PhysicalDialer& dialer, const std::string& dnsServer, const std::string& url,
                    const UplinkGetOptions& options) {
  if (Error err = ctx->Err()) return err;
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string urlText = options.urlLabel.empty() ? url : options.urlLabel;
  const std::string via = options.resolverLabel.empty() ? dnsServer : options.resolverLabel;
  auto requestError = [&](const Error& cause) { return Errorf("HTTP GET %s via DNS %s: %w", urlText, via, cause); };
  if (init != CURLE_OK) return requestError(Error::New(curl_easy_strerror(init)));

  const Clock::time_point deadline = SaturatingAdd(Clock::now(), options.totalLimit);
  std::string current = url;
  for (int hop = 0;; ++hop) {
    auto parts = SplitUrl(current);
    if (!parts.ok()) return requestError(parts.error());
    if (options.onRequest) options.onRequest(parts->scheme, parts->redacted);
    Result<std::vector<std::string>> addresses = options.resolveHost
                                                     ? options.resolveHost(parts->host)
                                                     : ResolveHost(ctx, dialer, dnsServer, parts->host, deadline);
    // A pinned endpoint decides alone; its refusal is the download's error.
    if (!addresses.ok() && options.resolveHost) return addresses.error();
    if (!addresses.ok()) {
      if (Error err = ctx->Err()) return err;
      return requestError(addresses.error());
    }
    std::string resolveEntry = parts->host + ":" + parts->port + ":";
    for (size_t i = 0; i < addresses->size(); ++i) {
      resolveEntry += (i ? "," : "") + netaddr::BracketHost((*addresses)[i]);
    }
    std::unique_ptr<curl_slist, CurlDeleter> resolve(curl_slist_append(nullptr, resolveEntry.c_str()));
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl || !resolve) return requestError(Error::New("out of memory"));
    Transfer t;
    t.handle = curl.get();
    t.ctx = ctx;
    t.dialer = &dialer;
    t.options = &options;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return requestError(Error::New("i/o timeout"));
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options.connectLimit).count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, SockOpt);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    tlsroots::UseSystemTrust(c);
    if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
    const CURLcode rc = curl_easy_perform(c);
    if (Error err = ctx->Err()) return err;
    if (t.bodyErr) return t.bodyErr;
    if (rc != CURLE_OK) return requestError(t.socketErr ? t.socketErr : Error::New(curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status <= 399) {
      char* location = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr) {
        if (hop + 1 > options.maxRedirects) {
          return requestError(Errorf("stopped after %d redirects", options.maxRedirects));
        }
        std::string next = location;
        auto nextParts = SplitUrl(next);
        if (!nextParts.ok()) return requestError(nextParts.error());
        if (parts->scheme == "https" && nextParts->scheme != "https") return requestError(kErrInsecureRedirect);
        current = next;
        continue;
      }
    }
    if (status < 200 || status > 299) return Errorf("HTTP %s via DNS %s returned %s", urlText, via, t.statusLine);
    return Error();
  }
}

}  // namespace velora
