// The `dns_proxy` section of the client configuration: the local DNS proxy of a
// connection, its upstream servers and its rules.
//
// The first fifteen fields are the configuration keys; the session-only fields below
// them are filled by the connection code for one connection and never read from or
// written to a file. Plain data: no lock; the owner of the enclosing Config decides
// which thread may touch it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/dnspolicy/dns_settings.h"
#include "internal/netio/socket_control.h"

namespace velora {

// The early remote-rules download of one connection; defined by the DNS proxy.
class dnsPolicyPrefetch;

struct DnsProxyConfig {
  bool Enabled = false;                         // "enabled"
  std::string Listen;                           // "listen"
  int64_t CacheSize = 0;                        // "cache_size"
  int64_t TimeoutMs = 0;                        // "timeout_ms"
  std::string LocalCountry;                     // "local_country"
  std::string DefaultGroup;                     // "default_group"
  bool EnableLog = false;                       // "enable_log"
  int64_t StatsInterval = 0;                    // "stats_interval", seconds
  std::vector<std::string> PoisonIPs;           // "poison_ips"
  std::vector<UpstreamConfig> LocalUpstreams;   // "local_upstreams" (group "cn")
  std::vector<UpstreamConfig> RemoteUpstreams;  // "remote_upstreams" (group "global")
  std::vector<UpstreamConfig> CnUpstreams;      // "cn_upstreams" (legacy local key)
  std::vector<UpstreamConfig> GlobalUpstreams;  // "global_upstreams" (legacy remote key)
  std::vector<PolicyConfig> Policies;           // "policies"
  std::string PoliciesURL;                      // "policies_url"

  // Session-only fields (no key).
  bool strictFullTunnel = false;
  std::string policyFetchBindAddr;
  std::string policyFetchHost;
  std::vector<std::string> policyFetchIPs;
  std::shared_ptr<dnsPolicyPrefetch> policyPrefetch;
  std::string physicalBindIPv6;
  std::string physicalBindAddr;
  physicalSocketControl physicalDialControl;
};

// The section's defaults: disabled, listening on 127.0.0.1:53, local and cn upstreams
// 223.5.5.5:53 and 119.29.29.29:53, remote and global upstreams 8.8.8.8:53 and
// 1.1.1.1:53 (all udp, weight 5).
DnsProxyConfig DefaultDnsProxyConfig();

// `LocalUpstreams` when it has an entry, else `CnUpstreams` (the section's own list).
const std::vector<UpstreamConfig>& EffectiveLocalUpstreams(const DnsProxyConfig& section);
// `RemoteUpstreams` when it has an entry, else `GlobalUpstreams`.
const std::vector<UpstreamConfig>& EffectiveRemoteUpstreams(const DnsProxyConfig& section);

}  // namespace velora
