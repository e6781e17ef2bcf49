/*
 * Builds the default DNS proxy section and picks, for local and for remote upstreams, the primary
 * list when it has entries and the legacy list otherwise.
 */
#include "desktop/foundation/dns_proxy_config.h"

namespace velora {
namespace {

UpstreamConfig DefaultUpstream(const char* addr) {
  UpstreamConfig u;
  u.Addr = addr;
  u.Proto = "udp";
  u.Weight = 5;
  return u;
}

}  // namespace

DnsProxyConfig DefaultDnsProxyConfig() {
  DnsProxyConfig c;
  c.Enabled = false;
  c.Listen = "127.0.0.1:53";
  c.CacheSize = 4096;
  c.TimeoutMs = 3000;
  c.LocalCountry = "CN";
  c.StatsInterval = 300;
  c.LocalUpstreams = {DefaultUpstream("223.5.5.5:53"), DefaultUpstream("119.29.29.29:53")};
  c.RemoteUpstreams = {DefaultUpstream("8.8.8.8:53"), DefaultUpstream("1.1.1.1:53")};
  // The legacy lists are separate copies, so clearing a primary list later leaves its fallback
  // filled.
  c.CnUpstreams = c.LocalUpstreams;
  c.GlobalUpstreams = c.RemoteUpstreams;
  return c;
}

// The result refers into the section, so it is valid only while the section lives. With both lists
// empty it is an empty list.
const std::vector<UpstreamConfig>& EffectiveLocalUpstreams(const DnsProxyConfig& section) {
  return section.LocalUpstreams.empty() ? section.CnUpstreams : section.LocalUpstreams;
}

const std::vector<UpstreamConfig>& EffectiveRemoteUpstreams(const DnsProxyConfig& section) {
  return section.RemoteUpstreams.empty() ? section.GlobalUpstreams : section.RemoteUpstreams;
}

}  // namespace velora
