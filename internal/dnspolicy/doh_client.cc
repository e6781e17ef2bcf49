/*
 * Sends one DNS query as an HTTPS POST and returns the body of a 200 answer. Exchange first
 * decides whether the upstream is bound, because that choice sets who picks the address, whether
 * redirects are followed and which handle is used. Unbound requests borrow a handle through
 * takeIdle and return it through giveBack only after a successful transfer, so a failed connection
 * never re-enters the pool. The idle deque is shared between exchanges and touched only under the
 * mutex, which is not held during the network transfer.
 */
#include "internal/dnspolicy/doh_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <optional>

#include "internal/dnspolicy/curl_url.h"
#include "internal/dnspolicy/upstream_dial.h"
#include "internal/runtime/format.h"

namespace velora::dnspolicy {
namespace {

constexpr size_t kMaxIdleTotal = 10;
constexpr size_t kMaxIdlePerHost = 2;
// An idle handle aged exactly 30 s counts as expired both when taking and when giving back.
constexpr auto kConnectionIdleLife = std::chrono::seconds(30);
constexpr auto kRequestLimit = std::chrono::seconds(5);

const Error kErrBodyTooLarge = Error::New("response larger than 4096 bytes");

// Literal IPv6 hosts come out of the URL in brackets, which the address parser and the pool key do
// without: "[2606:4700::1111]" becomes "2606:4700::1111".
std::string Unbracket(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

DohClient::DohClient(std::shared_ptr<const UpstreamTls> tls) : tls_(std::move(tls)) {}

DohClient::~DohClient() = default;

// Expired handles still count here until the next giveBack sweeps them out.
size_t DohClient::IdleHandles() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

netio::HttpsHandle DohClient::takeIdle(const std::string& host) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  // Searches from the newest end, so the most recently used connection is taken first. Expired
  // entries are skipped but stay in the deque, since only giveBack removes them.
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (it->host == host && now - it->since < kConnectionIdleLife) {
      netio::HttpsHandle handle = std::move(it->handle);
      // A reverse iterator's base() points one element past it, so next(it).base() is the forward
      // iterator to the very entry whose handle was just moved out.
      idle_.erase(std::next(it).base());
      return handle;
    }
  }
  return netio::HttpsHandle(kConnectionIdleLife);
}

void DohClient::giveBack(netio::HttpsHandle handle, const std::string& host) {
  std::vector<netio::HttpsHandle> drop;  // closed outside the lock: closing may wait on a peer
  // Must be declared after drop: locals are destroyed in reverse order, so the lock is released
  // before the dropped handles close.
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (now - it->since >= kConnectionIdleLife) {
      drop.push_back(std::move(it->handle));
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
  // Counted after the sweep, so expired handles do not use up a host's two places. When both are
  // taken, the returning handle is dropped and the two kept ones stay.
  const auto perHost = std::count_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.host == host; });
  if (static_cast<size_t>(perHost) >= kMaxIdlePerHost) {
    drop.push_back(std::move(handle));
  } else {
    // At ten idle handles the oldest one, whatever its host, makes room for this one.
    if (idle_.size() >= kMaxIdleTotal) {
      drop.push_back(std::move(idle_.front().handle));
      idle_.pop_front();
    }
    idle_.push_back(Idle{std::move(handle), host, now});
  }
}

Result<DnsResponse> DohClient::Exchange(const Ctx& ctx, const UpstreamServerSettings& server, DnsBytes query) {
  auto local = upstreamBindAddress(server.BindAddr);
  if (!local.ok()) return local.error();
  const bool bound = local->has_value() || static_cast<bool>(server.Control) || !server.BootstrapAddress.empty() ||
                     !server.ServerName.empty();

  CurlUrl url(curl_url());
  if (curl_url_set(url.get(), CURLUPART_URL, server.Addr.c_str(), 0) != CURLUE_OK) {
    return Errorf("doh create request: invalid URL %q", server.Addr);
  }
  const std::string host = Unbracket(UrlPart(url.get(), CURLUPART_HOST, CURLU_DEFAULT_PORT).value_or(""));
  const std::string port = UrlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("443");
  netio::HttpsRequest request;
  request.url = server.Addr;
  request.method = "POST";
  // A view, not a copy: the query bytes must stay valid until ExchangeHttps returns.
  request.body = std::string_view(reinterpret_cast<const char*>(query.data()), query.size());
  request.headers = {"Content-Type: application/dns-message", "Accept: application/dns-message"};
  request.addRoots = [tls = tls_.get()](SSL_CTX* sslCtx) { tls->AddExtraRoots(sslCtx); };
  request.maxBody = kMaxUpstreamResponse;
  Clock::duration remaining = kRequestLimit;
  // The nearer limit wins: a context deadline 2 s away gives 2 s, one 8 s away still gives 5 s.
  if (auto d = ctx->Deadline()) remaining = std::min<Clock::duration>(remaining, *d - Clock::now());
  request.totalLimit = remaining;

  if (bound) {
    auto literal = netaddr::ParseIPAddr(host);
    // A bound exchange does not look names up, so a host name is refused unless a bootstrap
    // address says where to connect.
    if (!literal && server.BootstrapAddress.empty()) return kErrBoundDohNeedsIP;
    auto bootstrap = upstreamBootstrapAddress(server.BootstrapAddress);
    if (!bootstrap.ok()) return bootstrap.error();
    // Only this address is connected to, through a socket bound to the source with the
    // control hook applied.
    request.pinned = {*bootstrap ? **bootstrap : *literal};
    request.openSocket = [source = *local, control = server.Control](const netio::HttpsSocketTarget& target)
        -> Result<curl_socket_t> {
      auto fd = UpstreamSocket::OpenForConnect(SocketKind::kTcp, target.address, target.port, source, control);
      if (!fd.ok()) return fd.error();
      return static_cast<curl_socket_t>(*fd);
    };
    // The TLS name is ServerName when given: the request names it and is pinned under
    // it, while the Host header keeps the URL's own host.
    if (!server.ServerName.empty()) {
      const std::string original = UrlPart(url.get(), CURLUPART_HOST, CURLU_DEFAULT_PORT).value_or(host);
      request.headers.push_back("Host: " + original + (port == "443" ? "" : ":" + port));
      curl_url_set(url.get(), CURLUPART_HOST, server.ServerName.c_str(), 0);
      if (auto rewritten = UrlPart(url.get(), CURLUPART_URL)) request.url = *rewritten;
    }
  } else {
    request.followRedirects = 10;
  }

  // An unbound exchange reuses a kept connection to the same host; a bound one has its own.
  netio::HttpsHandle kept = bound ? netio::HttpsHandle() : takeIdle(host + ":" + port);
  netio::HttpsResult answer = netio::ExchangeHttps(ctx, request, bound ? nullptr : &kept);
  if (!bound && answer.code == CURLE_OK) giveBack(std::move(kept), host + ":" + port);

  // The order of these checks picks the error text: an oversized body is reported first, then a
  // finished context, and only then the details of the transfer failure.
  if (answer.overLimit) return Errorf("doh read body: %w", kErrBodyTooLarge);
  if (answer.code != CURLE_OK) {
    if (ctx->Done()) return Errorf("doh request: %w", ctx->Err());
    if (answer.peerRefused) return Errorf("doh request: %w", kErrBoundDohNeedsIP);
    if (answer.socketError) return Errorf("doh request: %w", answer.socketError);
    if (answer.code == CURLE_FAILED_INIT && answer.status == 0) return Error::New("doh create request: cannot create a handle");
    return Errorf("doh request: %s", answer.errorText.empty() ? curl_easy_strerror(answer.code) : answer.errorText);
  }
  if (answer.status != 200) return Errorf("doh status: %d", answer.status);
  return DnsResponse(answer.body.begin(), answer.body.end());
}

}  // namespace velora::dnspolicy
