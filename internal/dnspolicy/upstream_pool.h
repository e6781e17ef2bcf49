// UpstreamPool: the DNS servers the policy engine asks, each tagged with its group ("cn"
// local, "global" remote), and the exchange of one query with one server over UDP (a
// truncated answer is asked again over TCP), TCP, DNS over TLS or DNS over HTTPS.
//
// Every response is checked against its query before it counts: UDP drops datagrams
// that do not answer the query and reads on; TCP, DoT and DoH fail the exchange. The pool
// counts successes, failures and round-trip times per server and marks a server
// unhealthy after three failures in a row; HealthCheck probes every server.
//
// Thread-safe. The pool's reader/writer lock guards the server list and is taken before
// a server's own lock (UpdateGroupBindAddr). Query holds no lock during network i/o.
#pragma once

#include <functional>
#include <memory>
#include "internal/runtime/shared_mutex.h"
#include <string>
#include <string_view>
#include <vector>

#include "internal/dnspolicy/dns_settings.h"
#include "internal/dnspolicy/dns_log.h"
#include "internal/dnspolicy/dns_message.h"
#include "internal/dnspolicy/doh_client.h"
#include "internal/dnspolicy/upstream_server.h"
#include "internal/dnspolicy/upstream_tls.h"
#include "internal/dnspolicy/upstream_transport.h"

namespace velora::dnspolicy {

// Replaces the built-in transports (tests of the engine); the system installs none.
using UpstreamExchange =
    std::function<Result<DnsResponse>(const Ctx& ctx, const UpstreamServerSettings& server, DnsBytes query)>;

struct UpstreamQueryResult {
  DnsResponse response;
  Clock::duration rtt{};
  Error err;
};

class UpstreamPool {
 public:
  // `logger` may be empty. `tls` adds trusted roots to the system's for DoT and DoH.
  explicit UpstreamPool(LogSink logger, UpstreamTlsSettings tls = {}, UpstreamExchange exchange = nullptr);
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // Marks the server healthy, raises a weight below 1 to 1 and appends it.
  std::shared_ptr<UpstreamServer> AddServer(UpstreamServerSettings server);
  // Every server of the group, in pool order, healthy or not.
  std::vector<std::shared_ptr<UpstreamServer>> GetServers(std::string_view group) const;
  // The healthy servers of the group; all of them when none is healthy.
  std::vector<std::shared_ptr<UpstreamServer>> GetHealthyServers(std::string_view group) const;
  size_t ServerCount() const;
  // The literal addresses of the group's non-DoH servers (all groups for ""), without
  // duplicates, in first-seen order.
  std::vector<std::string> GetServerIPs(std::string_view group) const;
  std::vector<UpstreamStat> AllStats() const;
  // Re-binds the group's servers that bind at all (a non-empty BindAddr).
  void UpdateGroupBindAddr(std::string_view group, const std::string& source, const std::string& sourceIPv6 = "");

  UpstreamQueryResult Query(const Ctx& ctx, UpstreamServer& server, DnsBytes query);
  // Probes every server once (NS query for the root, 3 s each) and waits for all.
  void HealthCheck(const Ctx& ctx);

 private:
  Result<DnsResponse> queryUpstream(const Ctx& ctx, const UpstreamServerSettings& server, DnsBytes query);

  UpstreamExchange exchange_;
  mutable SharedMutex mu_;
  std::vector<std::shared_ptr<UpstreamServer>> servers_;
  std::shared_ptr<const UpstreamTls> tls_;
  std::unique_ptr<DohClient> doh_;
  LogSink logger_;
};

std::shared_ptr<UpstreamPool> NewUpstreamPool(LogSink logger, UpstreamTlsSettings tls = {});

// The source to bind for `upstream`: the IPv6 source when the judged address (the
// bootstrap address, else the endpoint's host) is a literal IPv6 address and an IPv6
// source is given; the IPv4 source otherwise.
std::string BindSource(const std::string& sourceIPv4, const std::string& sourceIPv6, const UpstreamConfig& upstream);

// The 17-byte probe: ID, flags 0x0100, one question for the root name, type NS, class IN.
std::vector<uint8_t> buildHealthCheckQuery(uint16_t id);

}  // namespace velora::dnspolicy
