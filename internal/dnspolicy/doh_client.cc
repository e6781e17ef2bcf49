#include "internal/dnspolicy/doh_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "internal/dnspolicy/curl_url.h"
#include "internal/dnspolicy/upstream_dial.h"
#include "internal/netaddr/host_port.h"
#include "internal/runtime/format.h"
#include "internal/netio/curl_system_trust.h"
#include "internal/netio/system_roots.h"

namespace velora::dnspolicy {
namespace {

constexpr size_t kMaxIdleTotal = 10;
constexpr size_t kMaxIdlePerHost = 2;
constexpr auto kConnectionIdleLife = std::chrono::seconds(30);
constexpr auto kRequestLimit = std::chrono::seconds(5);

const Error kErrBodyTooLarge = Error::New("response larger than 4096 bytes");

struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string Unbracket(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// What one request needs inside curl's callbacks.
struct Transfer {
  Ctx ctx;
  const UpstreamTls* tls = nullptr;
  DnsResponse body;
  bool tooLarge = false;
  // Bound exchanges only: where sockets may go and how they are made.
  bool bound = false;
  netaddr::IPAddr connectTo;
  std::optional<netaddr::IPAddr> local;
  physicalSocketControl control;
  Error socketError;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->body.size() + n > kMaxUpstreamResponse) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body.insert(t->body.end(), data, data + n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

CURLcode OnSslContext(CURL*, void* sslCtx, void* user) {
  static_cast<Transfer*>(user)->tls->AddExtraRoots(static_cast<SSL_CTX*>(sslCtx));
  tlsroots::RefuseBarredChains(static_cast<SSL_CTX*>(sslCtx));  // in place of the system-trust callback
  return CURLE_OK;
}

// A bound exchange's sockets: only to the allowed address, bound and controlled.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto target = SocketPeerOf(&address->addr);
  if (!target || target->address.is4 != t->connectTo.is4 || target->address.bytes != t->connectTo.bytes) {
    t->socketError = kErrBoundDohNeedsIP;
    return CURL_SOCKET_BAD;
  }
  auto fd = UpstreamSocket::OpenForConnect(SocketKind::kTcp, target->address, target->port, t->local, t->control);
  if (!fd.ok()) {
    t->socketError = fd.error();
    return CURL_SOCKET_BAD;
  }
  return static_cast<curl_socket_t>(*fd);
}

int OnSocketOptions(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_OK; }

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

DohClient::DohClient(std::shared_ptr<const UpstreamTls> tls) : tls_(std::move(tls)) { InitCurlOnce(); }

DohClient::~DohClient() {
  for (Idle& i : idle_) curl_easy_cleanup(static_cast<CURL*>(i.handle));
}

size_t DohClient::IdleHandles() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void* DohClient::takeIdle(const std::string& host) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (it->host == host && now - it->since < kConnectionIdleLife) {
      void* handle = it->handle;
      idle_.erase(std::next(it).base());
      return handle;
    }
  }
  return nullptr;
}

void DohClient::giveBack(void* handle, const std::string& host) {
  std::vector<CURL*> drop;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->since >= kConnectionIdleLife) {
        drop.push_back(static_cast<CURL*>(it->handle));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    const auto perHost = std::count_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.host == host; });
    if (static_cast<size_t>(perHost) >= kMaxIdlePerHost) {
      drop.push_back(static_cast<CURL*>(handle));
    } else {
      if (idle_.size() >= kMaxIdleTotal) {
        drop.push_back(static_cast<CURL*>(idle_.front().handle));
        idle_.pop_front();
      }
      idle_.push_back(Idle{handle, host, now});
    }
  }
  for (CURL* c : drop) curl_easy_cleanup(c);  // outside the lock: may close connections
}

Result<DnsResponse> DohClient::Exchange(const Ctx& ctx, const UpstreamServerSettings& server, DnsBytes query) {
  Transfer t;
  t.ctx = ctx;
  t.tls = tls_.get();
  auto local = upstreamBindAddress(server.BindAddr);
  if (!local.ok()) return local.error();
  t.local = *local;
  t.control = server.Control;
  t.bound = t.local.has_value() || static_cast<bool>(server.Control) || !server.BootstrapAddress.empty() ||
            !server.ServerName.empty();

  CurlUrl url(curl_url());
  if (curl_url_set(url.get(), CURLUPART_URL, server.Addr.c_str(), 0) != CURLUE_OK) {
    return Errorf("doh create request: invalid URL %q", server.Addr);
  }
  const std::string host = Unbracket(UrlPart(url.get(), CURLUPART_HOST, CURLU_DEFAULT_PORT).value_or(""));
  const std::string port = UrlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("443");
  std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(nullptr, "Content-Type: application/dns-message"));
  curl_slist_append(headers.get(), "Accept: application/dns-message");
  std::unique_ptr<curl_slist, ListFree> resolve;
  std::string requestUrl = server.Addr;

  if (t.bound) {
    auto literal = netaddr::ParseIPAddr(host);
    if (!literal && server.BootstrapAddress.empty()) return kErrBoundDohNeedsIP;
    auto bootstrap = upstreamBootstrapAddress(server.BootstrapAddress);
    if (!bootstrap.ok()) return bootstrap.error();
    t.connectTo = *bootstrap ? **bootstrap : *literal;
    // The TLS name is ServerName when given: the request names it and curl resolves it
    // to the allowed address, while the Host header keeps the URL's own host.
    std::string tlsName = host;
    if (!server.ServerName.empty()) {
      tlsName = server.ServerName;
      const std::string original = UrlPart(url.get(), CURLUPART_HOST, CURLU_DEFAULT_PORT).value_or(host);
      const std::string hostHeader = "Host: " + original + (port == "443" ? "" : ":" + port);
      curl_slist_append(headers.get(), hostHeader.c_str());
      curl_url_set(url.get(), CURLUPART_HOST, tlsName.c_str(), 0);
      char* rewritten = nullptr;
      if (curl_url_get(url.get(), CURLUPART_URL, &rewritten, 0) == CURLUE_OK && rewritten != nullptr) {
        requestUrl = rewritten;
        curl_free(rewritten);
      }
    }
    if (!netaddr::ParseIPAddr(tlsName)) {
      const std::string entry = tlsName + ":" + port + ":" + netaddr::BracketHost(netaddr::FormatIPAddr(t.connectTo));
      resolve.reset(curl_slist_append(nullptr, entry.c_str()));
    }
  }

  CURL* curl = t.bound ? nullptr : static_cast<CURL*>(takeIdle(host + ":" + port));
  if (curl == nullptr) curl = curl_easy_init();
  if (curl == nullptr) return Error::New("doh create request: cannot create a handle");
  char errorText[CURL_ERROR_SIZE] = {};
  Clock::duration remaining = kRequestLimit;
  if (auto d = ctx->Deadline()) remaining = std::min<Clock::duration>(remaining, *d - Clock::now());
  const long timeoutMs = std::max<long>(1, static_cast<long>(
                                                std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count()));
  curl_easy_setopt(curl, CURLOPT_URL, requestUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(query.data()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(query.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  tlsroots::UseSystemTrust(curl);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &t);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(kConnectionIdleLife.count()));
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  if (t.bound) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, OnSocketOptions);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The handle keeps its connection; its pointers into this call are cleared first.
  curl_easy_reset(curl);
  if (t.bound || rc != CURLE_OK) {
    curl_easy_cleanup(curl);
  } else {
    giveBack(curl, host + ":" + port);
  }

  if (t.tooLarge) return Errorf("doh read body: %w", kErrBodyTooLarge);
  if (rc != CURLE_OK) {
    if (ctx->Done()) return Errorf("doh request: %w", ctx->Err());
    if (t.socketError) return Errorf("doh request: %w", t.socketError);
    return Errorf("doh request: %s", errorText[0] != '\0' ? errorText : curl_easy_strerror(rc));
  }
  if (status != 200) return Errorf("doh status: %d", status);
  return std::move(t.body);
}

}  // namespace velora::dnspolicy
