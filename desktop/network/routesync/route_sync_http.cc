#include "desktop/network/routesync/route_sync_http.h"

#include <curl/curl.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "internal/netaddr/host_port.h"
#include "internal/netio/curl_system_trust.h"
#include "internal/runtime/format.h"

namespace velora {

namespace {

struct Transfer {
  const Ctx* ctx = nullptr;
  const routeSyncHttpSettings* settings = nullptr;
  uint16_t port = 0;
  std::string body;
  bool oversize = false;
  bool refused = false;
};

// Only the pinned addresses at the URL's port may be connected to.
curl_socket_t OpenPinnedSocket(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(clientp);
  netaddr::IPAddr target;
  uint16_t port = 0;
  if (address->family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&address->addr);
    target.is4 = true;
    std::memcpy(target.bytes.data(), &sa->sin_addr, 4);
    port = ntohs(sa->sin_port);
  } else if (address->family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    std::memcpy(target.bytes.data(), &sa->sin6_addr, 16);
    port = ntohs(sa->sin6_port);
  } else {
    t->refused = true;
    return CURL_SOCKET_BAD;
  }
  bool pinned = false;
  for (const netaddr::IPAddr& a : t->settings->addresses) {
    pinned = pinned || (a.is4 == target.is4 && std::memcmp(a.bytes.data(), target.bytes.data(), a.is4 ? 4 : 16) == 0);
  }
  if (!pinned || port != t->port) {
    t->refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

size_t Body(char* data, size_t size, size_t n, void* clientp) {
  auto* t = static_cast<Transfer*>(clientp);
  const size_t bytes = size * n;
  if (t->body.size() + bytes > t->settings->maxBody) {
    t->oversize = true;
    return 0;
  }
  t->body.append(data, bytes);
  return bytes;
}

int Progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<Transfer*>(clientp)->ctx)->Done() ? 1 : 0;
}

}  // namespace

Result<routeSyncUrlParts> routeSyncUrl(const std::string& url) {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
  CURLU* u = curl_url();
  if (!u) return Error::New("out of memory");
  routeSyncUrlParts parts;
  Error err;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    err = Errorf("invalid URL %q", url);
  } else {
    auto get = [&](CURLUPart part, std::string* out, unsigned flags = 0) {
      char* text = nullptr;
      if (curl_url_get(u, part, &text, flags) != CURLUE_OK) return false;
      *out = text;
      curl_free(text);
      return true;
    };
    if (!get(CURLUPART_SCHEME, &parts.scheme) || !get(CURLUPART_HOST, &parts.host) ||
        !get(CURLUPART_PORT, &parts.port, CURLU_DEFAULT_PORT) || !get(CURLUPART_PATH, &parts.path)) {
      err = Errorf("invalid URL %q", url);
    }
  }
  curl_url_cleanup(u);
  if (err) return err;
  if (parts.host.size() > 2 && parts.host.front() == '[') parts.host = parts.host.substr(1, parts.host.size() - 2);
  return parts;
}

routeSyncHttpClient::routeSyncHttpClient(routeSyncHttpSettings settings) : settings_(std::move(settings)) {}

routeSyncHttpClient::~routeSyncHttpClient() { CloseIdleConnections(); }

void routeSyncHttpClient::CloseIdleConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
  handle_ = nullptr;
}

Result<routeSyncHttpAnswer> routeSyncHttpClient::Post(const Ctx& ctx, const std::string& json) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<routeSyncUrlParts> url = routeSyncUrl(settings_.url);
  if (!url.ok()) return url.error();
  if (url->scheme != "https") return Error::New("route sync requires https");
  if (!handle_) handle_ = curl_easy_init();
  CURL* c = static_cast<CURL*>(handle_);
  if (!c) return Error::New("cannot start an HTTP client");
  curl_easy_reset(c);

  // The pinned addresses stand in for the name; curl never resolves it.
  std::string entry = url->host + ":" + url->port + ":";
  for (size_t i = 0; i < settings_.addresses.size(); ++i) {
    char text[64] = {};
    const netaddr::IPAddr& a = settings_.addresses[i];
    inet_ntop(a.is4 ? AF_INET : AF_INET6, a.bytes.data(), text, sizeof text);
    entry += (i ? "," : "") + netaddr::BracketHost(text);
  }
  curl_slist* resolve = curl_slist_append(nullptr, entry.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  Transfer t;
  t.ctx = &ctx;
  t.settings = &settings_;
  t.port = static_cast<uint16_t>(std::stoi(url->port));
  const long addresses = static_cast<long>(std::max<size_t>(1, settings_.addresses.size()));
  curl_easy_setopt(c, CURLOPT_URL, settings_.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(c, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connectPerAddress.count()) * addresses);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total.count()));
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenPinnedSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, json.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(c, CURLOPT_USERNAME, settings_.username.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, settings_.password.c_str());
  tlsroots::UseSystemTrust(c);
  if (!settings_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings_.caFile.c_str());
  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  if (t.oversize) return kErrRouteSyncResponseSize;
  if (t.refused && code != CURLE_OK) return kErrRouteSyncDestination;
  if (code != CURLE_OK) {
    if (ctx->Done()) return ctx->Err();
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT) return kErrRouteSyncUnreachable;
    return Error::New(std::string("route sync transport: ") + curl_easy_strerror(code));
  }
  if (status >= 300 && status < 400) return kErrRouteSyncRedirect;
  return routeSyncHttpAnswer{status, std::move(t.body)};
}

}  // namespace velora
