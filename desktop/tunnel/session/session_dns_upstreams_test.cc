/*
 * Drives the upstream refresh through its outcomes with fake sources in place of a real network.
 * One test changes the uplink and the live read step by step, and checks both the resulting
 * upstream addresses and the log text. Each configuration has its own state object, so a list
 * remembered for one cannot leak into the next.
 */
#include "desktop/tunnel/session/session_dns_upstreams.h"

#include <gtest/gtest.h>

#include "desktop/foundation/translator.h"

namespace velora {
namespace {

using Strings = std::vector<std::string>;

// Leaves DNSServers empty for the test to fill in.
PhysicalNetworkProfile Network(std::string router) {
  PhysicalNetworkProfile p;
  p.ServiceName = p.InterfaceName = "eth0";
  p.InterfaceIndex = 2;
  p.IPAddress = "192.168.1.20";
  p.Router = std::move(router);
  return p;
}

TEST(SessionDnsUpstreamTest, RefreshFromTheUplink) {
  std::vector<std::string> lines;
  // The global translator turns log keys into text, so the expectations compare whole messages.
  TunnelLog log([&](TunnelLogLevel, std::string_view, const std::string& line) { lines.push_back(line); },
                TunnelLogLevel::kDebug, [](std::string_view key) { return TranslateGlobal(key); });
  PhysicalNetworkProfile uplink = Network("192.168.1.1");
  uplink.DNSServers = {"192.168.1.1", "127.0.0.53"};
  // Captures the uplink by reference, so clearing its servers later changes what the next refresh
  // detects.
  DnsUpstreamSources sources{[&]() -> Result<PhysicalNetworkProfile> { return uplink; }, nullptr, nullptr};

  Config config = DefaultConfig();
  config.DnsProxyConfig.Enabled = true;
  SessionDnsState state;
  refreshDNSProxyLocalUpstreams(config, state, sources, log);
  ASSERT_EQ(config.DnsProxyConfig.LocalUpstreams.size(), 1u);
  EXPECT_EQ(config.DnsProxyConfig.LocalUpstreams[0].Addr, "192.168.1.1:53");
  EXPECT_EQ(lines.back(), "DNS local upstreams refreshed from live read system DNS: [192.168.1.1]");

  // A user's own upstreams (here: the defaults with another weight) are never replaced.
  Config own = DefaultConfig();
  own.DnsProxyConfig.Enabled = true;
  // The address still equals the default, so the weight alone must mark the list as the user's.
  own.DnsProxyConfig.LocalUpstreams[0].Weight = 6;
  SessionDnsState ownState;
  refreshDNSProxyLocalUpstreams(own, ownState, sources, log);
  EXPECT_EQ(own.DnsProxyConfig.LocalUpstreams[0].Addr, "223.5.5.5:53");

  // Legacy cn_upstreams equal to the defaults still refresh.
  Config legacy = DefaultConfig();
  legacy.DnsProxyConfig.Enabled = true;
  legacy.DnsProxyConfig.CnUpstreams = legacy.DnsProxyConfig.LocalUpstreams;
  // With the local list empty, the legacy list is the effective one, and the derived upstream is
  // expected in that same field.
  legacy.DnsProxyConfig.LocalUpstreams.clear();
  SessionDnsState legacyState;
  refreshDNSProxyLocalUpstreams(legacy, legacyState, sources, log);
  EXPECT_EQ(legacy.DnsProxyConfig.CnUpstreams[0].Addr, "192.168.1.1:53");

  // An empty uplink list without a remembered one keeps the configured upstreams.
  uplink.DNSServers.clear();
  Config empty = DefaultConfig();
  empty.DnsProxyConfig.Enabled = true;
  SessionDnsState emptyState;
  refreshDNSProxyLocalUpstreams(empty, emptyState, sources, log);
  EXPECT_EQ(empty.DnsProxyConfig.LocalUpstreams[0].Addr, "223.5.5.5:53");
  EXPECT_EQ(lines.back(), "Current system DNS returned no usable servers");

  // A lost uplink falls back to the live read; an empty one logs the skip.
  sources.detect_profile = [] { return Result<PhysicalNetworkProfile>(Error::New("no uplink")); };
  Strings live = {"10.0.0.53"};
  sources.live_system_dns = [&] { return Result<std::vector<std::string>>(live); };
  refreshDNSProxyLocalUpstreams(empty, emptyState, sources, log);
  EXPECT_EQ(empty.DnsProxyConfig.LocalUpstreams[0].Addr, "10.0.0.53:53");
  live.clear();
  // Emptied so that the first line checked below comes from the final refresh.
  lines.clear();
  refreshDNSProxyLocalUpstreams(empty, emptyState, sources, log);
  EXPECT_EQ(empty.DnsProxyConfig.LocalUpstreams[0].Addr, "223.5.5.5:53");  // derived list taken back
  EXPECT_EQ(lines.front(), "Skipping DHCP DNS reacquire because current profile detection failed: no uplink");
}

}  // namespace
}  // namespace velora
