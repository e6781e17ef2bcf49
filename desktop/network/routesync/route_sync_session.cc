/*
 * Prepares a session for one tunnel and runs the loop that turns grants into installed routes.
 * Create validates the configuration, collects the protected addresses and builds the HTTP client;
 * run then starts a worker for each fetch, takes its result from a shared slot and hands the
 * sorted prefixes to the applier. A grant counts as in force only once it has been applied before
 * its deadline, and a failure on that path leads to withdraw, which applies an empty list. Loop
 * state stays on the thread of run, so the hooks, which are read without a lock, must be set
 * beforehand.
 */
#include "desktop/network/routesync/route_sync_session.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "desktop/foundation/config_section_checks.h"
#include "desktop/network/physical/ip_text.h"
#include "internal/jsontext/json_dump.h"
#include "internal/netaddr/host_port.h"
#include "internal/netio/dialer.h"
#include "internal/runtime/format.h"
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#endif
#include "internal/dnspolicy/socket_address.h"

namespace velora {

namespace {

// A literal address needs no lookup. A context without a deadline gets five seconds, so a lookup
// is bounded either way.
Result<std::vector<netaddr::IPAddr>> systemLookup(const Ctx& ctx, const std::string& host) {
  if (std::optional<IPAddr> literal = ParseIP(host)) return std::vector<netaddr::IPAddr>{*literal};
  const Clock::time_point deadline = ctx->Deadline().value_or(Clock::now() + std::chrono::seconds(5));
  Result<AddrList> found = LookUpHost(ctx, host, "0", dnspolicy::socketaddr::LookupHints(AF_UNSPEC), deadline);
  if (!found.ok()) return found.error();
  return dnspolicy::socketaddr::AddressesOf(found->get());
}

netaddr::IPAddr unmapped(const netaddr::IPAddr& a) {
  if (!a.Is4In6()) return a;
  netaddr::IPAddr v4;
  v4.is4 = true;
  std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.bytes.begin());
  return v4;
}

// The host of "ip:port" or "[ip]:port".
std::optional<IPAddr> hostOf(const std::string& address) {
  auto split = netaddr::SplitHostPort(address);
  if (!split) return std::nullopt;
  return ParseIP(split->host);
}

// Joins `element` onto a URL path and cleans it (no "." or "..", single slashes).
std::string joinPath(const std::string& base, const std::string& element) {
  std::vector<std::string> parts;
  auto push = [&](const std::string& path) {
    size_t i = 0;
    while (i <= path.size()) {
      // The last part has no slash after it; clamping to the size makes the next index size + 1,
      // which ends the loop.
      const size_t next = std::min(path.find('/', i), path.size());
      const std::string part = path.substr(i, next - i);
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      i = next + 1;
    }
  };
  push(base);
  push(element);
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

// Only host, port and path of the base URL are carried over, and the port is always written out.
Result<std::string> routeSyncEndpoint(const std::string& control_url) {
  Result<routeSyncUrlParts> url = routeSyncUrl(control_url);
  if (!url.ok()) return url.error();
  if (url->scheme != "https") return Error::New("route_sync.control_url must be an HTTPS control API base URL");
  // enroll -> gateway-routes -> routes: each step replaces the last element.
  const std::string enroll = joinPath(url->path, "api/v1/devices/enroll");
  const std::string report = joinPath(joinPath(enroll, ".."), "gateway-routes");
  const std::string routes = joinPath(joinPath(report, ".."), "routes");
  return "https://" + netaddr::JoinHostPort(url->host, url->port) + routes;
}

// The session keeps the applier as a plain pointer, so the applier must outlive it. On failure no
// session is returned.
Result<std::unique_ptr<routeSyncSession>> routeSyncSession::Create(const Ctx& ctx, const Config& config,
                                                                     const routeSyncTunnel& tunnel,
                                                                     routeSyncApplier* applier, Resolver resolve) {
  if (Error err = validateRouteSyncConfigForPlatform(config, kRouteSyncHostPlatform)) return err;
  if (!config.RouteSync.Enabled) return Error::New("route sync is disabled");
  if (tunnel.binding.size() != 64) return Error::New("TLS tunnel cannot bind route synchronization");
  std::unique_ptr<routeSyncSession> s(new routeSyncSession());
  s->config_ = config;
  s->config_.RouteSync = normalizedRouteSyncConfig(config.RouteSync, config.DeviceID);
  s->binding_ = tunnel.binding;
  Result<std::string> endpoint = routeSyncEndpoint(s->config_.RouteSync.ControlURL);
  if (!endpoint.ok()) return endpoint.error();
  s->endpoint_ = *endpoint;
  Result<routeSyncUrlParts> parts = routeSyncUrl(s->endpoint_);
  if (!parts.ok()) return parts.error();

  if (!resolve) resolve = systemLookup;
  // One five-second limit covers both lookups, so a slow first one leaves less time for the
  // second.
  const Ctx lookup = Context::WithTimeout(ctx, std::chrono::seconds(5));
  std::vector<netaddr::IPAddr> endpoint_addrs;
  for (const std::string& host : {parts->host, config.ServerHost}) {
    Result<std::vector<netaddr::IPAddr>> found = resolve(lookup, host);
    if (!found.ok() || found->empty()) return Error::New("cannot resolve route sync protected endpoint");
    for (const netaddr::IPAddr& a : *found) s->protected_.push_back(unmapped(a));
    // The control host is looked up first and its list is not empty, so the server's addresses
    // never replace it. The client connects to these, kept in the form the lookup gave.
    if (endpoint_addrs.empty()) endpoint_addrs = *found;
  }
  // The live connection may use another address than the lookup returned, so the peer is recorded
  // separately, even if that repeats an entry.
  std::optional<IPAddr> peer = hostOf(tunnel.remoteAddress);
  if (!peer) return Error::New("cannot identify current VPN server address");
  s->protected_.push_back(unmapped(*peer));

  routeSyncHttpSettings http;
  http.url = s->endpoint_;
  http.addresses = endpoint_addrs;
  http.caFile = config.CACertFile;
  http.username = config.Username;
  http.password = config.Password;
  s->client_ = std::make_unique<routeSyncHttpClient>(std::move(http));
  s->manager_ = applier;
  s->failClosed = tunnel.close;
  return s;
}

std::vector<std::string> routeSyncSession::protectedAddressTexts() const {
  std::vector<std::string> out;
  for (const netaddr::IPAddr& a : protected_) out.push_back(FormatIP(a));
  return out;
}

void routeSyncSession::logTiming(const std::string& label, Clock::time_point start) const {
  if (timing) timing(label, start);
}

routeSyncFetchResult routeSyncSession::fetch(const Ctx& ctx) {
  const Clock::time_point start = Clock::now();
  routeSyncFetchResult result;
  // Taken before the request is sent, so network delay shortens the usable validity and never
  // extends it.
  result.requestedAt = clockNow();
  const Ctx request = Context::WithTimeout(ctx, std::chrono::seconds(5));
  const std::string body = jsontext::Dump(nlohmann::json{
      {"account_id", config_.AccountID}, {"device_id", config_.DeviceID}, {"session_binding", binding_}});
  Result<routeSyncHttpAnswer> answer = client_->Post(request, body);
  if (!answer.ok()) {
    // Only the size error keeps its identity; other transport errors are replaced by one fixed
    // text.
    result.error = answer.error().Is(kErrRouteSyncResponseSize) ? kErrRouteSyncResponseSize
                                                                  : Error::New("route synchronization request failed");
  } else if (answer->status != 200) {
    result.error = Error::New("route synchronization was rejected");
  } else {
    Result<routeSyncGrant> grant =
        decodeRouteSyncGrant(answer->body, {config_.AccountID, config_.DeviceID, config_.LocalIP}, protected_);
    if (grant.ok()) result.grant = std::move(*grant);
    else result.error = grant.error();
  }
  logTiming("grant_fetch", start);
  return result;
}

void routeSyncSession::run(const Ctx& ctx, const std::function<void(const Error&)>& onError) {
  // Held through a shared pointer by the loop, the worker and the wake callback. A new worker
  // starts only after the previous result was taken, so a result is never overwritten unread.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<routeSyncFetchResult> result;
  };
  auto slot = std::make_shared<Slot>();
  // The callback takes the lock before notifying; otherwise a cancellation between the loop's
  // check and its wait could be missed.
  ScopedOnDone wake(ctx, [slot] {
    std::lock_guard<std::mutex> lock(slot->mu);
    slot->cv.notify_all();
  });
  auto report = [&](const char* text) {
    if (onError) onError(Error::New(text));
  };
  bool ready_told = false;
  // Tells onReady once: with success after the first applied grant, or with the closing text if
  // none was applied.
  auto ready = [&](const Error& err) {
    if (ready_told) return;
    ready_told = true;
    if (onReady) onReady(err);
  };

  // The two timers use the real clock because the wait does; expiry uses clockNow, which a test
  // may replace.
  std::optional<Clock::time_point> fetch_at = Clock::now();
  std::optional<Clock::time_point> expiry_at;
  std::optional<Clock::time_point> expiry;  // of the grant in force
  std::string version;
  std::vector<std::string> cidrs;
  bool finished = false;
  bool in_flight = false;
  Ctx fetch_ctx;
  std::thread worker;

  // With onWithdraw set, the first withdrawal ends the session. Without it the loop goes on,
  // unless the applier fails to remove the routes, in which case the tunnel is closed through
  // failClosed.
  auto withdraw = [&] {
    version.clear();
    cidrs.clear();
    if (onWithdraw) {
      onWithdraw();
      finished = true;
    }
    // Starts from the background context because ctx may already be cancelled, and the routes must
    // still be removed then.
    const Ctx fresh = Context::WithTimeout(Context::Background(), ctx->Done() ? stopWithdrawLimit : withdrawLimit);
    if (Error err = manager_->Apply(fresh, {})) {
      if (!finished && failClosed) failClosed();
      finished = true;
      report(kRouteSyncWithdrawFailedText);
    }
    expiry.reset();
    expiry_at.reset();
  };

  while (!finished) {
    std::optional<routeSyncFetchResult> got;
    {
      std::unique_lock<std::mutex> lock(slot->mu);
      auto due = [&] {
        const Clock::time_point t = Clock::now();
        return (fetch_at && !in_flight && t >= *fetch_at) || (expiry_at && t >= *expiry_at);
      };
      // The nearest timer is worked out again after each wakeup. With a fetch running and no grant
      // in force there is no timer, and only a result or cancellation ends the wait.
      while (!slot->result && !ctx->Done() && !due()) {
        std::optional<Clock::time_point> next;
        if (fetch_at && !in_flight) next = fetch_at;
        if (expiry_at && (!next || *expiry_at < *next)) next = expiry_at;
        if (next) slot->cv.wait_until(lock, *next);
        else slot->cv.wait(lock);
      }
      if (slot->result) got = std::exchange(slot->result, std::nullopt);
    }
    if (ctx->Done()) break;
    const Clock::time_point t = Clock::now();
    if (!got) {
      // Expiry is handled before a due fetch, so old routes do not stay installed while a new
      // request runs.
      if (expiry_at && t >= *expiry_at) {
        withdraw();
        continue;
      }
      // The fetch timer: start one worker (the timer stays unarmed until its result).
      fetch_at.reset();
      in_flight = true;
      // The previous worker has already delivered its result, so this is short. Assigning to a
      // thread that is still joinable would terminate the process.
      if (worker.joinable()) worker.join();
      fetch_ctx = Context::WithCancel(ctx);
      worker = std::thread([this, slot, ctx, child = fetch_ctx] {
        routeSyncFetchResult r = fetch(child);
        {
          std::lock_guard<std::mutex> lock(slot->mu);
          if (!ctx->Done()) slot->result = std::move(r);
          slot->cv.notify_all();
        }
        child->Cancel();
      });
      continue;
    }
    fetch_ctx->Cancel();
    in_flight = false;
    if (ctx->Done()) break;
    // The old grant may have run out while this result was on its way; its routes go first, and
    // the new grant is then treated as a first one.
    if (expiry && clockNow() >= *expiry) {
      withdraw();
      if (finished) break;
    }
    routeSyncFetchResult& result = *got;
    const Clock::time_point valid_until = result.requestedAt + std::chrono::seconds(result.grant.ValidForSeconds);
    // A failed fetch withdraws at once, even if the previous grant had time left. A request made
    // at second 100 and valid for 10 is refused from second 110.
    if (result.error || clockNow() >= valid_until) {
      withdraw();
      if (!ctx->Done()) report(kRouteSyncFailedText);
      fetch_at = Clock::now() + retryAfter;
      continue;
    }
    std::vector<std::string> next;
    for (const routeSyncRoute& r : result.grant.Routes) next.push_back(r.CIDR);
    std::sort(next.begin(), next.end());
    const bool in_force = expiry.has_value();
    const bool refresh = in_force && *expiry > clockNow() && version == result.grant.ConfigVersion && cidrs == next;
    // Changed routes must be in place before the old grant ends: with the old one ending at 104
    // and the new at 110, the deadline is 104. A first grant or an unchanged refresh gets the full
    // 110.
    const Clock::time_point deadline = (refresh || !in_force) ? valid_until : std::min(*expiry, valid_until);
    const Ctx apply = Context::WithDeadline(ctx, deadline);
    std::optional<uint64_t> guard;
    // Closes the tunnel if the context ends while the applier or the hook is still busy. It must
    // be removed before the Cancel below, which would otherwise trigger it.
    if (onValidGrant && failClosed) guard = apply->OnDone(failClosed);
    const Clock::time_point apply_start = Clock::now();
    Error err = manager_->Apply(apply, next);
    logTiming("grant_apply_total", apply_start);
    if (!err && !apply->Done() && onValidGrant) {
      const Clock::time_point hook_start = Clock::now();
      err = onValidGrant(apply);
      logTiming("grant_on_valid_total", hook_start);
    }
    // Read before the Cancel below, after which the context would look ended in every case.
    const bool ended = apply->Done();
    if (guard) apply->RemoveOnDone(*guard);
    apply->Cancel();
    if (ctx->Done()) break;
    if (!err && !ended && clockNow() < deadline) {
      expiry = valid_until;
      version = result.grant.ConfigVersion;
      cidrs = std::move(next);
      const Clock::duration left = valid_until - clockNow();
      expiry_at = Clock::now() + left;
      ready(Error());
      // Refetches at half the remaining time, up to maxRefetch: 2 s left gives 1 s, and 30 s left
      // gives 5 s with the default.
      fetch_at = Clock::now() + std::min<Clock::duration>(left / 2, maxRefetch);
      continue;
    }
    withdraw();
    if (!ctx->Done()) report(kRouteSyncLateText);
    fetch_at = Clock::now() + retryAfter;
  }

  // Cancelling first keeps the join from waiting out the request. Routes are withdrawn before the
  // join, and the worker must be joined before returning because it uses this session.
  if (fetch_ctx) fetch_ctx->Cancel();
  if (!finished) withdraw();
  if (worker.joinable()) worker.join();
  ready(Error::New(kRouteSyncEndedText));
  client_->CloseIdleConnections();
}

}  // namespace velora
