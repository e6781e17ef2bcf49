// DnsProxy: the local DNS server of one connection. It listens on UDP and TCP on one
// address, answers every query through its policy engine (cache, upstream groups "cn"
// and "global", poison filter, rules), health-checks the upstreams every minute, logs
// statistics, and adds remote rules once the tunnel has proved healthy.
//
// Lifecycle: built → StartContext → serving → Stop. One proxy is started at most once; a
// new connection builds a new one. The engine and its parts stay after Stop so that the
// final statistics can be read.
//
// Threads: StartContext and Stop run on the connection's set-up and teardown thread;
// Get* and LoadRemotePoliciesAfterHealthCheck may be called from any thread. The
// serving threads belong to ProxyServer; the statistics task and a rules download run
// on threads of their own that hold only shared state, so a late one never touches a
// destroyed proxy.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/dns/dns_proxy_server.h"
#include "desktop/foundation/dns_proxy_config.h"
#include "internal/dnspolicy/dns_engine.h"
#include "internal/dnspolicy/dns_log.h"
#include "internal/dnspolicy/ip_country.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

// The strict full tunnel's prepared physical path: its binding check and its required
// remote rules (strict_dns_path.h builds the real one).
class StrictDnsPath {
 public:
  virtual ~StrictDnsPath() = default;
  virtual Error validateAdvancedBindings(const DnsProxyConfig& section, const std::string& vpnBindAddr,
                                         const std::string& vpnBindIPv6) = 0;
  virtual Result<std::vector<dnspolicy::DnsPolicy>> requiredRemotePolicies(const Ctx& ctx,
                                                                            const DnsProxyConfig& section) = 0;
};

// One download of the remote rules document with all its attempts
// (loadRemotePoliciesContext).
using RemotePolicyLoader =
    std::function<Result<std::vector<dnspolicy::DnsPolicy>>(const Ctx& ctx, const DnsProxyConfig& section)>;

struct DnsProxyOptions {
  ProxyServerLimits limits;
  // Country lookup of the engine; null opens the system's database (unknown countries
  // when it is missing).
  std::shared_ptr<const dnspolicy::IpCountryLookup> geo;
  // Where the system's database is looked for; empty: DefaultIpCountryDatabase.
  std::string geoDatabase;
  // The waits before listen attempts 2, 3 and 4.
  std::vector<Clock::duration> listenWaits = {std::chrono::milliseconds(500), std::chrono::seconds(1),
                                              std::chrono::milliseconds(1500)};
  std::vector<std::string> fallbackPorts = {"5353", "15353", "35353"};
  std::shared_ptr<StrictDnsPath> strict;  // null: NewPreparedStrictDnsPath over remotePolicies
  RemotePolicyLoader remotePolicies;      // null: the HTTP download (remote_policy_download.h)
};

class DnsProxy {
 public:
  using Logger = dnspolicy::LogSink;

  // `config` is a copy of the section, session-only fields included. `logger` may be
  // empty (the proxy then logs nothing).
  DnsProxy(DnsProxyConfig config, Logger logger, DnsProxyOptions options = {});
  ~DnsProxy();
  DnsProxy(const DnsProxy&) = delete;
  DnsProxy& operator=(const DnsProxy&) = delete;

  // Before the start: the tunnel's source addresses for the remote group.
  void SetVPNBindAddr(const std::string& ipv4, const std::vector<std::string>& ipv6);
  // The same on a running proxy: the remote group is re-bound.
  void UpdateVPNBindAddr(const std::string& ipv4, const std::vector<std::string>& ipv6);

  // Builds the engine and starts serving; `ctx` bounds the start only. After a failure
  // the caller calls Stop.
  Error StartContext(const Ctx& ctx);
  Error Start() { return StartContext(Context::Background()); }
  // Cancels, closes and waits at most 5 s; logs the final statistics. Always succeeds;
  // safe on a proxy that never started; a second call does nothing.
  Error Stop();

  std::string GetListenAddr() const;  // host; "127.0.0.1" when none is bound
  std::string GetListenPort() const;  // port; "53" when none is bound
  bool IsStandardPort() const;
  std::vector<std::string> GetCnUpstreamIPs() const;
  std::vector<dnspolicy::DnsPolicy> buildLocalPolicies() const;

  // Starts the background rules download when one is due; returns at once.
  void LoadRemotePoliciesAfterHealthCheck();

  std::shared_ptr<dnspolicy::DnsEngine> engine() const { return engine_; }
  std::shared_ptr<dnspolicy::UpstreamPool> pool() const { return pool_; }
  // Queries refused or dropped by the serving limits; zeros before the start.
  uint64_t ForeignSourceCount() const;
  uint64_t OverloadCount() const;
  uint64_t TcpRefusedCount() const;
  uint64_t SenderLimitedCount() const;
  uint64_t ExpiredCount() const;
  bool RemotePoliciesLoaded() const;

 private:
  struct RemoteState;
  uint64_t Counter(std::atomic<uint64_t> ProxyServerCounters::*counter) const;

  template <class... Args>
  void log(std::string_view format, const Args&... args) const {
    dnspolicy::Logf(logger_, format, args...);
  }
  void addUpstreams();
  void warnNamedUpstream(const dnspolicy::UpstreamServerSettings& server);
  Error listen(const Ctx& ctx);
  void startBackground();

  DnsProxyConfig config_;
  Logger logger_;
  DnsProxyOptions options_;
  std::string vpnBindAddr_;
  std::string vpnBindIPv6_;

  std::shared_ptr<dnspolicy::DnsEngine> engine_;
  std::shared_ptr<dnspolicy::UpstreamPool> pool_;
  std::shared_ptr<dnspolicy::PoisonFilter> poison_;
  std::shared_ptr<dnspolicy::DnsCache> cache_;
  std::shared_ptr<ProxyServer> server_;
  Ctx ctx_;  // serving context, from the first listen attempt on
  std::shared_ptr<RemoteState> remote_;

  struct Background;
  std::shared_ptr<Background> background_;

  mutable std::mutex mu_;  // listenAddr_, server_ for readers on other threads
  std::string listenAddr_;
  bool stopped_ = false;  // set by the first Stop; the set-up and teardown thread only
};

}  // namespace velora
