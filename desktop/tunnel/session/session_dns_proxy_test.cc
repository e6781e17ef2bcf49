// The connection's side of the DNS proxy: start, reuse across a reconnect, the loopback
// port check, the fall-back to direct DNS, stop, and the rules download on health.
#include "desktop/tunnel/session/session_dns_proxy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "testsupport/held_call.h"
#include "testsupport/netns.h"

namespace velora {
namespace {

struct Recorded {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<const TunnelLog> log() {
    return std::make_shared<TunnelLog>(
        [this](TunnelLogLevel level, std::string_view, const std::string& message) {
          std::lock_guard<std::mutex> lock(mu);
          lines.push_back(std::to_string(static_cast<int>(level)) + " " + message);
        },
        TunnelLogLevel::kDebug);
  }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

class CountingSystemDns : public SessionDnsServices {
 public:
  Result<std::vector<std::string>> StartProxy(const std::vector<std::string>& s) override { return s; }
  Error SetupSystemDns(const std::string&, const std::vector<std::string>& servers) override {
    last = servers;
    return Error();
  }
  Error StopProxy() override { return Error(); }
  Error RestoreSystemDns() override {
    ++restores;
    return Error();
  }
  std::vector<std::string> last;
  int restores = 0;
};

std::shared_ptr<Config> ProxyConfig(const std::string& listen) {
  auto config = std::make_shared<Config>();
  config->DnsProxyConfig = DefaultDnsProxyConfig();
  config->DnsProxyConfig.Enabled = true;
  config->DnsProxyConfig.Listen = listen;
  config->DnsProxyConfig.LocalUpstreams = {{"", "", "127.0.0.1:9", "udp", 5, ""}};
  config->DnsProxyConfig.PoliciesURL = "https://127.0.0.1:9/rules.txt";
  config->LocalIP = "10.8.0.2";
  return config;
}

TEST(SessionDnsProxyTest, DisabledOrFailingProxyLeavesTheVpnServers) {
  Recorded rec;
  auto system = std::make_shared<CountingSystemDns>();
  auto config = ProxyConfig("127.0.0.1:0");
  config->DnsProxyConfig.Enabled = false;
  SessionDnsProxy dns(config, rec.log(), system);
  const std::vector<std::string> vpn = {"10.8.0.1"};
  EXPECT_EQ(*dns.StartProxy(vpn), vpn);
  EXPECT_EQ(dns.ListenAddress(), "");

  config->DnsProxyConfig.Enabled = true;
  config->DnsProxyConfig.DefaultGroup = "nowhere";  // the start's section check refuses it
  auto kept = dns.StartProxy(vpn);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, vpn);
  EXPECT_TRUE(rec.Has("DNS proxy start failed: dns_proxy.default_group must be"));
  EXPECT_TRUE(rec.Has(", falling back to direct DNS"));
  EXPECT_EQ(dns.ListenAddress(), "");
  // The system hand-over is the wrapped service's.
  EXPECT_FALSE(dns.SetupSystemDns("tun0", vpn));
  EXPECT_EQ(system->last, vpn);
  EXPECT_FALSE(dns.RestoreSystemDns());
  EXPECT_EQ(system->restores, 1);
}

// The strict full tunnel has no direct DNS to fall back to: the start's failure ends the
// connection, and the log says so instead of promising a fallback.
TEST(SessionDnsProxyTest, AFailedStartEndsTheStrictFullTunnel) {
  Recorded rec;
  auto config = ProxyConfig("127.0.0.1:0");
  config->DnsProxyConfig.DefaultGroup = "nowhere";
  config->DnsProxyConfig.strictFullTunnel = true;
  SessionDnsProxy dns(config, rec.log(), std::make_shared<CountingSystemDns>());
  auto started = dns.StartProxy({"10.8.0.1"});
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().message().find("dns_proxy.default_group must be"), std::string::npos)
      << started.error().message();
  EXPECT_TRUE(rec.Has("the strict full tunnel allows no direct DNS, so the connection ends"));
  EXPECT_FALSE(rec.Has("falling back to direct DNS"));
  EXPECT_EQ(dns.ListenAddress(), "");
}

TEST(SessionDnsProxyTest, LoopbackOnAnotherPortFailsTheSetUpAndIsForgotten) {
  Recorded rec;
  SessionDnsProxy dns(ProxyConfig("127.0.0.1:0"), rec.log(), std::make_shared<CountingSystemDns>());
  auto result = dns.StartProxy({"10.8.0.1"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message().rfind("dns proxy bound to loopback 127.0.0.1 on non-standard port ", 0), 0u)
      << result.error().message();
  EXPECT_EQ(dns.ListenAddress(), "");
  EXPECT_TRUE(rec.Has("DNS Proxy: stopped."));
  EXPECT_FALSE(dns.StopProxy());
}

TEST(SessionDnsProxyTest, PortFiftyThreeIsUsedReusedAndStopped) {
  if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and iproute2";
  auto ns = testsupport::NetNs::Create("sdnsprx");
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  Recorded rec;
  auto config = ProxyConfig("127.0.0.1:53");
  // The rules download is stood in for: nothing leaves the namespace.
  DnsProxyOptions options;
  options.remotePolicies = [](const Ctx&, const DnsProxyConfig&) -> Result<std::vector<dnspolicy::DnsPolicy>> {
    return Error::New("HTTP https://127.0.0.1:9/rules.txt via DNS 127.0.0.1:9 returned 404 Not Found");
  };
  SessionDnsProxy dns(config, rec.log(), std::make_shared<CountingSystemDns>(), options);
  bool configured = false;
  dns.SetNetworkConfigured([&] { return configured; });

  Result<std::vector<std::string>> first = Error::New("not run");
  ASSERT_FALSE((*ns)->RunInside([&] { first = dns.StartProxy({"10.8.0.1"}); }));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(dns.ListenAddress(), "127.0.0.1:53");
  EXPECT_TRUE(rec.Has("DNS proxy started on 127.0.0.1:53, system DNS set to 127.0.0.1"));

  // Not configured: an echo response starts no download; configured: one starts.
  dns.LoadRemotePoliciesAfterHealthCheck();
  EXPECT_FALSE(rec.Has("loading remote policies"));
  configured = true;
  dns.LoadRemotePoliciesAfterHealthCheck();
  for (int i = 0; i < 300 && !rec.Has("load remote policies failed"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(rec.Has("[DNS] DNS Proxy: loading remote policies after VPN health check: https://127.0.0.1:9/rules.txt"));
  // A failed download is a warning.
  EXPECT_TRUE(rec.Has("1 [DNS] DNS Proxy: load remote policies failed after VPN health check:"));

  config->LocalIP = "10.8.0.3";
  auto again = dns.StartProxy({"10.8.0.1"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(rec.Has("Reusing existing DNS proxy (reconnect), updating VPN bind address"));
  EXPECT_TRUE(rec.Has("DNS proxy VPN bind address updated to 10.8.0.3"));

  EXPECT_FALSE(dns.StopProxy());
  EXPECT_TRUE(rec.Has("Stopping local DNS proxy..."));
  EXPECT_TRUE(rec.Has("DNS Proxy: stopped. Total queries="));
  EXPECT_EQ(dns.ListenAddress(), "");
}

// The strict rules step of a start, held until the test lets it go.
class HeldStrictPath : public StrictDnsPath {
 public:
  Error validateAdvancedBindings(const DnsProxyConfig&, const std::string&, const std::string&) override {
    return Error();
  }
  Result<std::vector<dnspolicy::DnsPolicy>> requiredRemotePolicies(const Ctx&, const DnsProxyConfig&) override {
    call.Hold();
    return std::vector<dnspolicy::DnsPolicy>{};
  }

  testsupport::HeldCall call;
};

// The connection ends while the required proxy is still starting: the teardown's stop
// finds no proxy yet, so the start itself must stop what it started; port 53 is free
// again and nothing stays behind for the next connection to reuse.
TEST(SessionDnsProxyTest, AStopDuringTheStartLeavesNoProxy) {
  if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and iproute2";
  auto ns = testsupport::NetNs::Create("sdnsrace");
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  Recorded rec;
  auto config = ProxyConfig("127.0.0.1:53");
  config->DnsProxyConfig.strictFullTunnel = true;
  auto held = std::make_shared<HeldStrictPath>();
  DnsProxyOptions options;
  options.strict = held;
  SessionDnsProxy dns(config, rec.log(), std::make_shared<CountingSystemDns>(), options);

  Result<std::vector<std::string>> started = Error::New("not run");
  std::thread setup([&] { ASSERT_FALSE((*ns)->RunInside([&] { started = dns.StartRequiredProxy({"10.8.0.1"}); })); });
  ASSERT_TRUE(held->call.WaitEntered());
  EXPECT_FALSE(dns.StopProxy());  // the teardown: no proxy to stop yet
  held->call.Release();
  setup.join();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "connection is closing");
  EXPECT_EQ(dns.ListenAddress(), "");
  EXPECT_TRUE(rec.Has("DNS Proxy: stopped."));
  // The next connection starts a proxy of its own on the freed port.
  Result<std::vector<std::string>> next = Error::New("not run");
  ASSERT_FALSE((*ns)->RunInside([&] { next = dns.StartRequiredProxy({"10.8.0.1"}); }));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_FALSE(rec.Has("Reusing existing DNS proxy"));
  EXPECT_EQ(dns.ListenAddress(), "127.0.0.1:53");
  EXPECT_FALSE(dns.StopProxy());
}

}  // namespace
}  // namespace velora
