/*
 * Runs the local DNS proxy: it builds cache, upstream pool, poison filter and engine from one
 * configuration, opens the listener and passes queries to the engine. Start checks the
 * configuration first, installs the rules next and serves last. In the strict state the remote
 * rules must be there before listening; otherwise they are loaded later, on request, by a detached
 * thread. Threads that may outlive the proxy hold shared pointers to its parts, never the proxy
 * itself. Stop cancels the common context and waits a limited time for the serving and background
 * work.
 */
#include "desktop/dns/dns_proxy.h"

#include <condition_variable>

#include "desktop/dns/dns_policy_prefetch.h"
#include "desktop/dns/dns_upstream_ip.h"
#include "desktop/dns/strict_dns_path.h"
#include "desktop/dns/remote_policy_download.h"
#include "desktop/foundation/config_section_checks.h"
#include "internal/netaddr/host_port.h"
#include "internal/netaddr/ip_address.h"
#include "internal/dnspolicy/policy_names.h"
#include "internal/dnspolicy/upstream_proto.h"
#include "internal/runtime/strings.h"

namespace velora {
namespace {

using dnspolicy::DurationText;
using dnspolicy::Logf;

constexpr auto kStopWait = std::chrono::seconds(5);
constexpr auto kHealthInterval = std::chrono::seconds(60);
constexpr auto kDefaultQueryTimeout = std::chrono::seconds(3);
constexpr int64_t kDefaultStatsSeconds = 300;

// Tests for fe80::/10, where the top two bits of the second byte must be 10. So febf:: matches
// (0xbf & 0xc0 is 0x80) and fec0:: does not (0xc0).
bool IsLinkLocalUnicast6(const netaddr::IPAddr& ip) {
  return !ip.is4 && ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

dnspolicy::UpstreamServerSettings ServerFromEntry(const UpstreamConfig& entry, const char* group) {
  dnspolicy::UpstreamServerSettings s;
  s.ServerName = entry.ServerName;
  s.BootstrapAddress = entry.BootstrapAddress;
  s.Addr = entry.Addr;
  s.Weight = entry.Weight;
  auto proto = dnspolicy::ParseProto(entry.Proto);  // the section check has refused unknown ones
  s.Proto = proto.ok() ? *proto : dnspolicy::UpstreamProto::UDP;
  s.BindAddr = entry.BindAddr;
  s.Group = group;
  return s;
}

// Shared by the start and the later remote load, so the local rules stand first, in configured
// order, in both lists.
std::vector<dnspolicy::DnsPolicy> LocalPolicies(const DnsProxyConfig& section) {
  std::vector<dnspolicy::DnsPolicy> out;
  out.reserve(section.Policies.size());
  for (const PolicyConfig& rule : section.Policies) out.push_back(dnspolicy::dnsPolicyFromConfig(rule));
  return out;
}

// Trimmed and upper-cased; "CN" when empty.
std::string TrimmedCountry(std::string_view text) {
  // Changes ASCII letters only, so " us " becomes "US". The result goes into the start log; the
  // engine is given the configured text itself.
  std::string code(TrimSpace(text));
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return code.empty() ? "CN" : code;
}

Clock::duration QueryTimeout(int64_t ms) {
  return ms <= 0 ? Clock::duration(kDefaultQueryTimeout) : Clock::duration(std::chrono::milliseconds(ms));
}

// The engine as the serving threads see it.
class EngineResolver : public QueryResolver {
 public:
  // Shares ownership, so the engine lives for as long as the server holds this resolver.
  explicit EngineResolver(std::shared_ptr<dnspolicy::DnsEngine> engine) : engine_(std::move(engine)) {}
  bool ResolveFromCache(std::span<const uint8_t> query, std::vector<uint8_t>& out) override {
    return engine_->ResolveFromCache(query, out);
  }
  Result<std::vector<uint8_t>> Resolve(const Ctx& ctx, std::span<const uint8_t> query) override {
    return engine_->Resolve(ctx, query);
  }

 private:
  std::shared_ptr<dnspolicy::DnsEngine> engine_;
};

}  // namespace

// Kept apart from the proxy because the detached loader may finish after the proxy is gone.
// `loading` keeps a second loader from starting; `loaded` is not reset once set.
struct DnsProxy::RemoteState {
  std::mutex mu;
  bool loading = false;
  bool loaded = false;
};

// The background thread is detached and cannot be joined, so Stop waits for `done` instead, which
// allows a time limit.
struct DnsProxy::Background {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

DnsProxy::DnsProxy(DnsProxyConfig config, Logger logger, DnsProxyOptions options)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      remote_(std::make_shared<RemoteState>()) {
  // The loader has to be filled in before the next line, where the default strict path is built
  // from it.
  if (!options_.remotePolicies) options_.remotePolicies = HttpRemotePolicyLoader();
  if (!options_.strict) options_.strict = NewPreparedStrictDnsPath(options_.remotePolicies);
}

DnsProxy::~DnsProxy() { Stop(); }

void DnsProxy::SetVPNBindAddr(const std::string& ipv4, const std::vector<std::string>& ipv6) {
  // Only the first IPv6 address is used; an empty list clears an earlier one. addUpstreams reads
  // both values, so they should be set before the start.
  vpnBindIPv6_ = ipv6.empty() ? std::string() : ipv6.front();
  vpnBindAddr_ = ipv4;
}

void DnsProxy::UpdateVPNBindAddr(const std::string& ipv4, const std::vector<std::string>& ipv6) {
  SetVPNBindAddr(ipv4, ipv6);
  // Before the start there is no pool and the addresses are just remembered; afterwards the
  // running global servers are rebound too.
  if (pool_) pool_->UpdateGroupBindAddr("global", ipv4, vpnBindIPv6_);
}

// A named upstream is looked up through the system resolver on every exchange; once the
// proxy is the system resolver it would ask itself, so such a server needs a bootstrap
// address (DoH has its own HTTP client).
void DnsProxy::warnNamedUpstream(const dnspolicy::UpstreamServerSettings& server) {
  if (server.Proto == dnspolicy::UpstreamProto::DoH || !server.BootstrapAddress.empty()) return;
  auto split = netaddr::SplitHostPort(server.Addr);
  // An address literal needs no lookup, so only real host names reach the warning.
  if (!split || netaddr::ParseIPAddr(split->host)) return;
  dnspolicy::Logf(logger_,
                  "DNS Proxy: warning: upstream %s names a host without a bootstrap address; it is looked up through "
                  "the system resolver, which must not be this proxy",
                  server.Addr);
}

void DnsProxy::addUpstreams() {
  for (const UpstreamConfig& entry : EffectiveLocalUpstreams(config_)) {
    dnspolicy::UpstreamServerSettings s = ServerFromEntry(entry, "cn");
    // Without a physical source each local entry keeps the bind address from its own
    // configuration.
    if (!config_.physicalBindAddr.empty()) {
      s.BindAddr = dnspolicy::BindSource(config_.physicalBindAddr, config_.physicalBindIPv6, entry);
      s.Control = config_.physicalDialControl;
      s.AlternateBindIPv6 = config_.physicalBindIPv6;
      // A link-local server is reached through the adapter the hook picks, not by source.
      auto ip = dnsUpstreamIP(entry);
      if (ip.ok() && IsLinkLocalUnicast6(*ip) && s.Control) s.BindAddr.clear();
    }
    warnNamedUpstream(s);
    pool_->AddServer(std::move(s));
  }
  for (const UpstreamConfig& entry : EffectiveRemoteUpstreams(config_)) {
    dnspolicy::UpstreamServerSettings s = ServerFromEntry(entry, "global");
    // A bind address in the entry itself wins over the tunnel's address.
    if (s.BindAddr.empty() && !vpnBindAddr_.empty()) {
      s.BindAddr = dnspolicy::BindSource(vpnBindAddr_, vpnBindIPv6_, entry);
      s.AlternateBindIPv6 = vpnBindIPv6_;
    }
    warnNamedUpstream(s);
    pool_->AddServer(std::move(s));
  }
}

// Validation, engine set-up and rules all come before listen(), so a refused start opens no
// socket. Serving begins after the full rule list is in the engine, so no query is answered under
// a partial one.
Error DnsProxy::StartContext(const Ctx& ctx) {
  // An early rules download linked to the section ends with this start, whatever its
  // outcome: claimed below, or not needed at all.
  struct PrefetchEnd {
    std::shared_ptr<dnsPolicyPrefetch> prefetch;
    ~PrefetchEnd() {
      if (prefetch) prefetch->cancelAndJoin();
    }
  } prefetchEnd{config_.policyPrefetch};
  if (Error err = ctx->Err()) return err;
  if (Error err = validateDNSProxyPolicyConfig(config_)) return err;
  if (config_.strictFullTunnel) {
    if (Error err = options_.strict->validateAdvancedBindings(config_, vpnBindAddr_, vpnBindIPv6_)) return err;
  }
  // Checked for any linked prefetch, even if this start would not claim it, and before the cache,
  // pool and engine are built.
  if (config_.policyPrefetch && !config_.policyPrefetch->matches(config_)) {
    return Error::New("required DNS policy prefetch belongs to a different session configuration");
  }

  log("DNS Proxy: starting on %s", config_.Listen);
  auto group = dnspolicy::normalizeDNSDefaultGroup(config_.DefaultGroup);
  if (group.ok() && *group == "cn") {
    log("DNS Proxy: default DNS group=%s for unmatched domains", "cn-local");
  } else if (group.ok() && *group == "global") {
    log("DNS Proxy: default DNS group=%s for unmatched domains", "remote");
  } else {
    const std::string country = TrimmedCountry(config_.LocalCountry);
    log("DNS Proxy: default DNS group=auto; unmatched domains are settled by IP-to-country arbitration alone "
        "(local country %s)",
        country);
  }

  cache_ = std::make_shared<dnspolicy::DnsCache>(config_.CacheSize);
  pool_ = dnspolicy::NewUpstreamPool(logger_);
  addUpstreams();
  poison_ = dnspolicy::NewPoisonFilter(logger_);
  if (!config_.PoisonIPs.empty()) {
    log("DNS Proxy: added %d user-defined poison IP rules", poison_->AddPoisonIPs(config_.PoisonIPs));
  }
  // A lookup passed in the options wins over a database path. A database that cannot be opened
  // does not stop the start: `geo` stays null and the engine runs without countries.
  std::shared_ptr<const dnspolicy::IpCountryLookup> geo = options_.geo;
  if (!geo) {
    const std::string database =
        options_.geoDatabase.empty() ? dnspolicy::DefaultIpCountryDatabase() : options_.geoDatabase;
    auto opened = dnspolicy::OpenIpCountryDatabase(database);
    if (opened.ok()) {
      geo = *opened;
    } else {
      log("DNS Proxy: IP-to-country database unavailable, arbitration runs without countries: %v", opened.error());
    }
  }
  engine_ = std::make_shared<dnspolicy::DnsEngine>(cache_, pool_, logger_, geo);
  engine_->SetPoisonFilter(poison_);
  engine_->SetLocalCountry(config_.LocalCountry);
  engine_->SetStrictRemoteFailures(config_.strictFullTunnel);
  if (Error err = engine_->SetDefaultGroup(config_.DefaultGroup)) return err;

  std::vector<dnspolicy::DnsPolicy> policies = buildLocalPolicies();
  const size_t localCount = policies.size();
  // Here the remote rules are a condition of starting: a failed load returns before the listener
  // exists. In the other state the start goes on with local rules, and
  // LoadRemotePoliciesAfterHealthCheck adds the rest.
  if (config_.strictFullTunnel && !config_.PoliciesURL.empty()) {
    auto remote = options_.strict->requiredRemotePolicies(ctx, config_);
    if (!remote.ok()) {
      return Errorf("required DNS policies could not be loaded over the prepared physical path: %w", remote.error());
    }
    policies.insert(policies.end(), remote->begin(), remote->end());
    std::lock_guard<std::mutex> lock(remote_->mu);
    // Silences the "deferred" message below and turns a later LoadRemotePoliciesAfterHealthCheck
    // into a no-op.
    remote_->loaded = true;
  }
  const size_t total = policies.size();
  engine_->SetPolicies(std::move(policies));
  if (!config_.PoliciesURL.empty() && !RemotePoliciesLoaded()) {
    log("DNS Proxy: remote policies deferred until VPN health check succeeds: %s", RedactPolicyUrl(config_.PoliciesURL));
  }
  log("DNS Proxy: total %d policies (local=%d, remote=%d)", total, localCount, total - localCount);

  // Loading the rules may have taken a while, so the caller's context is looked at again before a
  // port is taken.
  if (Error err = ctx->Err()) return err;
  if (Error err = listen(ctx)) return err;
  std::shared_ptr<ProxyServer> server;
  std::string bound;
  {
    std::lock_guard<std::mutex> lock(mu_);
    server = server_;
    bound = listenAddr_;
  }
  // The context may have ended while the port was being opened. The server is already bound then,
  // so it is stopped with no waiting time, and the proxy's own context is cancelled.
  if (Error err = ctx->Err()) {
    ctx_->Cancel();
    server->Stop(Clock::duration::zero());
    return err;
  }
  const auto [single, ranges] = poison_->Count();
  log("DNS Proxy: listening on %s (UDP+TCP), upstreams: cn=%d global=%d, cache=%d, poison_ips=%d poison_ranges=%d",
      bound, EffectiveLocalUpstreams(config_).size(), EffectiveRemoteUpstreams(config_).size(), config_.CacheSize,
      single, ranges);
  ProxyServeSettings serve;
  serve.resolver = std::make_shared<EngineResolver>(engine_);
  serve.ctx = ctx_;
  serve.queryTimeout = QueryTimeout(config_.TimeoutMs);
  serve.logger = logger_;
  serve.logResolveErrors = config_.EnableLog;
  serve.limits = options_.limits;
  server->Serve(std::move(serve));
  startBackground();
  return Error();
}

Error DnsProxy::listen(const Ctx& ctx) {
  // Derived from the background context and not from `ctx`, which covers only the start. The
  // running proxy must go on after the caller's start context has ended.
  ctx_ = Context::WithCancel(Context::Background());
  auto failStart = [&](const Error& err) {
    ctx_->Cancel();
    return err;
  };
  // Server and address change together under mu_, so the getters never pair one with the other's
  // old value. The address is read from the bound socket, so it also holds for a fallback port.
  auto tryListen = [&](const std::string& address) -> Error {
    auto server = ProxyServer::Listen(address);
    if (!server.ok()) return server.error();
    std::lock_guard<std::mutex> lock(mu_);
    server_ = *server;
    listenAddr_ = (*server)->LocalAddress();
    return Error();
  };
  constexpr int kAttempts = 4;
  Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      // Attempt 1 has no wait; attempts 2 to 4 use listenWaits[0] to [2]. An entry missing from
      // the list means retrying at once.
      const size_t index = static_cast<size_t>(attempt - 2);
      const Clock::duration wait =
          index < options_.listenWaits.size() ? options_.listenWaits[index] : Clock::duration::zero();
      log("DNS Proxy: retrying %s (attempt %d/%d, wait %v)", config_.Listen, attempt, kAttempts, DurationText(wait));
      if (Error err = SleepFor(ctx, wait)) return failStart(err);
    }
    if (Error err = ctx->Err()) return failStart(err);
    // Keeps the latest error of the configured address. Errors of the fallback ports are dropped,
    // so the final message tells why the primary address failed.
    last = tryListen(config_.Listen);
    if (!last) return Error();
  }
  auto split = netaddr::SplitHostPort(config_.Listen);
  // Fallbacks change the port and keep the configured host; a host that is empty or cannot be
  // split off becomes 127.0.0.1.
  const std::string host = split && !split->host.empty() ? split->host : "127.0.0.1";
  for (const std::string& port : options_.fallbackPorts) {
    if (Error err = ctx->Err()) return failStart(err);
    const std::string address = netaddr::JoinHostPort(host, port);
    log("DNS Proxy: port %s failed, trying fallback %s", config_.Listen, address);
    if (!tryListen(address)) return Error();
  }
  return Errorf("listen failed on all ports (primary=%s): %w", config_.Listen, last);
}

void DnsProxy::startBackground() {
  background_ = std::make_shared<Background>();
  const int64_t statsSeconds = config_.StatsInterval > 0 ? config_.StatsInterval : kDefaultStatsSeconds;
  const Clock::duration statsEvery = SaturatingSeconds(statsSeconds);
  // Captures shared pointers and not `this`: Stop gives up at its deadline, and the thread may
  // then outlive the proxy.
  std::thread([bg = background_, ctx = ctx_, pool = pool_, engine = engine_, server = server_, logger = logger_,
               statsEvery] {
    Clock::time_point nextHealth = SaturatingAdd(Clock::now(), kHealthInterval);
    Clock::time_point nextStats = SaturatingAdd(Clock::now(), statsEvery);
    while (!ctx->Done()) {
      // Sleeps until the nearer of the two times. With the defaults of 60 and 300 seconds, about
      // five health checks go by for each statistics report.
      const Clock::time_point next = std::min(nextHealth, nextStats);
      const Clock::time_point now = Clock::now();
      if (next > now && ctx->WaitFor(next - now)) break;
      if (Clock::now() >= nextHealth) {
        pool->HealthCheck(ctx);
        // Counted from the end of the check, so a slow one pushes the next back and rounds do not
        // pile up.
        nextHealth = SaturatingAdd(Clock::now(), kHealthInterval);
      }
      if (Clock::now() >= nextStats) {
        // Set before the logger test. With no logger the loop continues from there, and an
        // unchanged past time would make it spin without sleeping.
        nextStats = SaturatingAdd(Clock::now(), statsEvery);
        if (!logger) continue;
        Logf(logger, "%s", dnspolicy::PrintEngineStats(*engine));
        for (const dnspolicy::UpstreamStat& s : pool->AllStats()) {
          Logf(logger, "  Upstream %s (%s/%s): healthy=%v queries=%d fail=%d avg_rtt=%v", s.Addr, s.Proto, s.Group,
               s.Healthy, s.TotalQuery, s.TotalFail, DurationText(s.AvgRTT));
        }
        const ProxyServerCounters& c = server->counters();
        Logf(logger, "DNS Proxy: unanswered foreign_sources=%d overload=%d tcp_refused=%d", c.foreignSources.load(),
             c.overload.load(), c.tcpRefused.load());
      }
    }
    std::lock_guard<std::mutex> lock(bg->mu);
    bg->done = true;
    bg->cv.notify_all();
  }).detach();
}

Error DnsProxy::Stop() {
  if (stopped_) return Error();  // a second Stop (or the destructor's) has nothing to do
  stopped_ = true;
  // One deadline for both waits: if the server takes 2 of the 5 seconds, the background thread has
  // 3 left.
  const Clock::time_point deadline = Clock::now() + kStopWait;
  // Cancelling first lets the server and the background thread wind down at the same time, before
  // either is waited for.
  if (ctx_) ctx_->Cancel();
  std::shared_ptr<ProxyServer> server;
  {
    std::lock_guard<std::mutex> lock(mu_);
    server = server_;
  }
  bool ended = true;
  if (server) ended = server->Stop(std::max(Clock::duration::zero(), deadline - Clock::now()));
  if (background_) {
    std::unique_lock<std::mutex> lock(background_->mu);
    // The wait stands on the left of && so that it runs even when the server has already missed
    // its time. The lambda holds its own reference to the shared state.
    ended = background_->cv.wait_until(lock, deadline, [bg = background_] { return bg->done; }) && ended;
  }
  if (!ended) log("DNS Proxy: stop timeout, force exit");
  if (logger_ && engine_) {
    if (server) {
      const ProxyServerCounters& c = server->counters();
      log("DNS Proxy: unanswered foreign_sources=%d overload=%d tcp_refused=%d", c.foreignSources.load(),
          c.overload.load(), c.tcpRefused.load());
    }
    const dnspolicy::DnsEngineStats s = engine_->GetStats();
    log("DNS Proxy: stopped. Total queries=%d, cache_hits=%d, cn=%d, global=%d, errors=%d, poisoned=%d",
        s.TotalQueries, s.CacheHits, s.CnHits, s.GlobalHits, s.Errors, s.Poisoned);
  }
  return Error();
}

std::string DnsProxy::GetListenAddr() const {
  std::lock_guard<std::mutex> lock(mu_);
  auto split = netaddr::SplitHostPort(listenAddr_);
  // Before a successful listen the address is empty and the loopback default is returned.
  return listenAddr_.empty() || !split ? "127.0.0.1" : split->host;
}

std::string DnsProxy::GetListenPort() const {
  std::lock_guard<std::mutex> lock(mu_);
  auto split = netaddr::SplitHostPort(listenAddr_);
  // Gives the port really bound, so after a fallback it differs from the configured one; "53" is
  // the answer until something is bound.
  return listenAddr_.empty() || !split ? "53" : split->port;
}

bool DnsProxy::IsStandardPort() const { return GetListenPort() == "53"; }

std::vector<std::string> DnsProxy::GetCnUpstreamIPs() const {
  // Once started, the pool is the source. Before that the list comes from the configuration, where
  // entries with host names are left out because only literals can be returned as IPs.
  if (pool_) return pool_->GetServerIPs("cn");
  std::vector<std::string> out;
  for (const UpstreamConfig& entry : EffectiveLocalUpstreams(config_)) {
    auto split = netaddr::SplitHostPort(entry.Addr);
    if (split && netaddr::ParseIPAddr(split->host)) out.push_back(split->host);
  }
  return out;
}

std::vector<dnspolicy::DnsPolicy> DnsProxy::buildLocalPolicies() const { return LocalPolicies(config_); }

bool DnsProxy::RemotePoliciesLoaded() const {
  std::lock_guard<std::mutex> lock(remote_->mu);
  return remote_->loaded;
}

void DnsProxy::LoadRemotePoliciesAfterHealthCheck() {
  // The engine exists only after a start has got that far; without it there is nowhere to install
  // rules.
  if (config_.PoliciesURL.empty() || !engine_) return;
  {
    std::lock_guard<std::mutex> lock(remote_->mu);
    // Test and mark happen under one lock, so two callers at once cannot both start a loader.
    if (remote_->loaded || remote_->loading) return;
    remote_->loading = true;
  }
  // The task holds only shared state: it may finish after the proxy is gone, and then
  // installs its rules in an engine that serves no one.
  std::thread([remote = remote_, engine = engine_, section = config_, logger = logger_,
               load = options_.remotePolicies] {
    Logf(logger, "DNS Proxy: loading remote policies after VPN health check: %s", RedactPolicyUrl(section.PoliciesURL));
    // Uses the background context, so neither Stop nor the caller ends this download; the section
    // was copied into the task.
    auto rules = load(Context::Background(), section);
    if (!rules.ok()) {
      {
        std::lock_guard<std::mutex> lock(remote->mu);
        // Clearing the mark without setting `loaded` lets a later call try again; the engine keeps
        // the local rules meanwhile.
        remote->loading = false;
      }
      Logf(logger, "DNS Proxy: load remote policies failed after VPN health check: %v (using local only)",
           rules.error());
      return;
    }
    // SetPolicies is given the complete list, so the local rules are built again and placed ahead
    // of the remote ones.
    std::vector<dnspolicy::DnsPolicy> policies = LocalPolicies(section);
    const size_t local = policies.size();
    policies.insert(policies.end(), rules->begin(), rules->end());
    const size_t total = policies.size();
    // Installed before `loaded` is set, so whoever sees RemotePoliciesLoaded() return true can
    // count on the rules being in the engine.
    engine->SetPolicies(std::move(policies));
    {
      std::lock_guard<std::mutex> lock(remote->mu);
      remote->loading = false;
      remote->loaded = true;
    }
    Logf(logger, "DNS Proxy: remote policies loaded after VPN health check: total=%d local=%d remote=%d", total, local,
         total - local);
  }).detach();
}

// Takes a pointer to the counter member, so the getters below share one locked access to server_.
// The result is 0 while no server has been opened.
uint64_t DnsProxy::Counter(std::atomic<uint64_t> ProxyServerCounters::*counter) const {
  std::lock_guard<std::mutex> lock(mu_);
  return server_ ? (server_->counters().*counter).load() : 0;
}

uint64_t DnsProxy::ForeignSourceCount() const { return Counter(&ProxyServerCounters::foreignSources); }
uint64_t DnsProxy::OverloadCount() const { return Counter(&ProxyServerCounters::overload); }
uint64_t DnsProxy::TcpRefusedCount() const { return Counter(&ProxyServerCounters::tcpRefused); }
uint64_t DnsProxy::SenderLimitedCount() const { return Counter(&ProxyServerCounters::senderLimited); }
uint64_t DnsProxy::ExpiredCount() const { return Counter(&ProxyServerCounters::expired); }

}  // namespace velora
