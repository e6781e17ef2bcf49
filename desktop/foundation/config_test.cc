/*
 * Checks the client configuration's defaults, its validation rules with their exact error texts,
 * the fallback between DNS upstream lists, and the password-free summary string. Validation cases
 * start from a small valid configuration, change some fields and compare the message that Validate
 * returns, where an empty message stands for success. Several cases break two rules at once to pin
 * which check runs first. Validate takes its language from a process-wide translator, so tests
 * that change it do so inside a scope that puts the previous one back.
 */
#include "desktop/foundation/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "desktop/foundation/translator.h"

namespace velora {
namespace {

// A gateway section that passes its own check, so the whole-configuration rules show.
void EnableGateway(Config& c) {
  // ID, Mode and StateFile stay empty because the section check fills them in as "default", "nat"
  // and a derived path. One published range and one source give a single pair, both IPv4 and
  // disjoint, as nat mode needs. SetDefaultRoute is left alone, so on top of the defaults the
  // whole-configuration rule still refuses the result.
  c.Gateway.Enabled = true;
  c.Gateway.LANInterface = "eth1";
  c.Gateway.PublishedCIDRs = {"192.168.50.0/24"};
  c.Gateway.AllowedSources = {"10.8.0.0/24"};
}

// Adds to the defaults the host and username that Validate insists on, so a later failure comes
// from what a case changes.
Config Minimal() {
  Config c = DefaultConfig();
  c.ServerHost = "vpn.example.test";
  c.Username = "alice";
  return c;
}

// A visitor section that passes its own checks.
LANPairVisitorConfig EnabledVisitor() {
  LANPairVisitorConfig v;
  v.Enabled = true;
  v.GatewayEndpoint = "10.8.0.2:5000";
  v.GatewayPublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  v.Forwards = {{"tcp", 8080, "192.168.1.10:80"}};
  return v;
}

// Restores the process-wide translator after a test changes its language.
class ScopedGlobalLanguage {
 public:
  // The initialiser saves the current translator before the body installs the new one; reversed,
  // the destructor would restore the test's own language.
  explicit ScopedGlobalLanguage(std::string_view language) : saved_(GlobalTranslator()) {
    SetGlobalTranslator(std::make_shared<const Translator>(language));
  }
  // Runs also when a fatal assertion returns early from the test, so a language can't leak into
  // later tests.
  ~ScopedGlobalLanguage() { SetGlobalTranslator(saved_); }

 private:
  std::shared_ptr<const Translator> saved_;
};

TEST(DefaultConfigTest, HoldsTheBuiltInDefaults) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.ServerPort, 11443);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.Language, "en");
  EXPECT_EQ(c.KeepAlive, 30);
  EXPECT_EQ(c.Timeout, 30);
  EXPECT_EQ(c.RetryCount, 3);
  EXPECT_TRUE(c.VerifyCert);
  EXPECT_EQ(c.TunInterface, "tun0");
  EXPECT_EQ(c.LocalIP, "10.0.0.2");
  EXPECT_EQ(c.RemoteIP, "10.0.0.1");
  EXPECT_EQ(c.DNS, (std::vector<std::string>{"8.8.8.8", "8.8.4.4"}));
  EXPECT_TRUE(c.SetDefaultRoute);
  EXPECT_EQ(c.RouteMetric, 100);
  EXPECT_EQ(c.MTU, 1450);
  EXPECT_TRUE(c.BackupDNS && c.RestoreOnExit && c.ProtectLocalNetwork && c.AutoDetectLocal);
  EXPECT_FALSE(c.EnableIPv6 || c.ManageIPv6 || c.UserspaceRouting || c.Daemon || c.AutoConnect);
  EXPECT_EQ(c.WorkerThreads, 2);
  EXPECT_EQ(c.StatsInterval, 300);
  EXPECT_TRUE(c.EnableZeroCopy && c.EnableRouteMonitor && c.VerifyAfterRecovery);
  EXPECT_EQ(c.MaxReconnectTries, 5);
  EXPECT_EQ(c.ReconnectDelay, 5);
  EXPECT_EQ(c.RouteMonitorInterval, 15);
  EXPECT_EQ(c.RouteRecoveryCooldown, 5);
  EXPECT_EQ(c.MaxRouteRecoveryFail, 3);
  EXPECT_FALSE(c.TAPDriverURL.empty());
  EXPECT_TRUE(c.ServerHost.empty() && c.Password.empty() && c.PhysicalInterface.empty());
  EXPECT_FALSE(c.LANPairVisitor.has_value());
  // Whole-section equality covers every field of the gateway section, because its comparison is
  // defaulted.
  EXPECT_EQ(c.Gateway, GatewayConfig{});
  EXPECT_EQ(c.RouteSync, RouteSyncConfig{});

  const DnsProxyConfig& d = c.DnsProxyConfig;
  EXPECT_FALSE(d.Enabled);
  EXPECT_EQ(d.Listen, "127.0.0.1:53");
  EXPECT_EQ(d.CacheSize, 4096);
  EXPECT_EQ(d.TimeoutMs, 3000);
  EXPECT_EQ(d.LocalCountry, "CN");
  EXPECT_EQ(d.StatsInterval, 300);
  ASSERT_EQ(d.LocalUpstreams.size(), 2u);
  EXPECT_EQ(d.LocalUpstreams[0], (UpstreamConfig{"", "", "223.5.5.5:53", "udp", 5, ""}));
  EXPECT_EQ(d.LocalUpstreams[1].Addr, "119.29.29.29:53");
  EXPECT_EQ(d.CnUpstreams, d.LocalUpstreams);
  ASSERT_EQ(d.RemoteUpstreams.size(), 2u);
  EXPECT_EQ(d.RemoteUpstreams[0].Addr, "8.8.8.8:53");
  EXPECT_EQ(d.RemoteUpstreams[1].Addr, "1.1.1.1:53");
  EXPECT_EQ(d.GlobalUpstreams, d.RemoteUpstreams);
}

// Comparing addresses rather than contents proves that a reference to the section's own list comes
// back, not a copy. A primary list wins while it has an entry: RemoteUpstreams is returned until
// it is cleared, even though GlobalUpstreams is filled from the start.
TEST(DnsProxyConfigTest, EffectiveListsFallBackToLegacyKeys) {
  DnsProxyConfig d = DefaultDnsProxyConfig();
  d.LocalUpstreams.clear();
  d.CnUpstreams = {UpstreamConfig{"", "", "9.9.9.9:53", "udp", 1, ""}};
  EXPECT_EQ(&EffectiveLocalUpstreams(d), &d.CnUpstreams);
  EXPECT_EQ(&EffectiveRemoteUpstreams(d), &d.RemoteUpstreams);
  d.RemoteUpstreams.clear();
  EXPECT_EQ(&EffectiveRemoteUpstreams(d), &d.GlobalUpstreams);
}

struct ValidateCase {
  const char* name;
  std::function<void(Config&)> change;
  const char* want;  // "" for success
};

// The order of checks is part of what is tested. The "host empty" row also clears the username yet
// expects the host message, and "user empty" also sets a negative KeepAlive yet expects the
// username message. Boundary rows pair the last accepted value with the first refused one, such as
// 32 and 33 workers.
TEST(ConfigValidateTest, ChecksInOrderWithExactMessages) {
  // In the MTU rows, 0 passes, 575 and 65536 fail the range, and 1279 fails only with IPv6 on.
  // With IPv6 on, -5 gets the IPv6 message instead of the range message, so the floor of 1280 is
  // compared before the general range.
  const ValidateCase cases[] = {
      {"minimal", [](Config&) {}, ""},
      {"host empty", [](Config& c) { c.ServerHost.clear(); c.Username.clear(); }, "Server host cannot be empty"},
      {"port 0", [](Config& c) { c.ServerPort = 0; }, "Server port must be in range 1-65535"},
      {"port 65536", [](Config& c) { c.ServerPort = 65536; }, "Server port must be in range 1-65535"},
      {"port 1", [](Config& c) { c.ServerPort = 1; }, ""},
      {"port 65535", [](Config& c) { c.ServerPort = 65535; }, ""},
      {"user empty", [](Config& c) { c.Username.clear(); c.KeepAlive = -1; }, "Username cannot be empty"},
      {"keepalive", [](Config& c) { c.KeepAlive = -1; c.Timeout = -1; }, "KeepAlive interval cannot be negative"},
      {"timeout", [](Config& c) { c.Timeout = -1; }, "Timeout cannot be negative"},
      {"retry", [](Config& c) { c.RetryCount = -1; }, "Retry count cannot be negative"},
      {"workers 0", [](Config& c) { c.WorkerThreads = 0; }, "Worker threads must be greater than 0"},
      {"workers 33", [](Config& c) { c.WorkerThreads = 33; }, "Worker threads should not exceed 32, current: 33"},
      {"workers 32", [](Config& c) { c.WorkerThreads = 32; }, ""},
      {"metric -1", [](Config& c) { c.RouteMetric = -1; }, "route_metric must be between 0 and 65535"},
      {"metric 65536", [](Config& c) { c.RouteMetric = 65536; }, "route_metric must be between 0 and 65535"},
      {"metric 0", [](Config& c) { c.RouteMetric = 0; }, ""},
      {"mtu 0", [](Config& c) { c.MTU = 0; }, ""},
      {"mtu 575", [](Config& c) { c.MTU = 575; }, "MTU must be between 576 and 65535"},
      {"mtu 65536", [](Config& c) { c.MTU = 65536; }, "MTU must be between 576 and 65535"},
      {"mtu 1279 ipv6", [](Config& c) { c.MTU = 1279; c.EnableIPv6 = true; },
       "IPv6 requires a tunnel MTU of at least 1280 bytes"},
      {"mtu 1279", [](Config& c) { c.MTU = 1279; }, ""},
      {"mtu -5 ipv6", [](Config& c) { c.MTU = -5; c.EnableIPv6 = true; },
       "IPv6 requires a tunnel MTU of at least 1280 bytes"},
      {"mtu -5", [](Config& c) { c.MTU = -5; }, "MTU must be between 576 and 65535"},
      {"visitor disabled", [](Config& c) { c.LANPairVisitor = LANPairVisitorConfig{}; }, ""},
      {"visitor with default route",
       [](Config& c) { c.LANPairVisitor = EnabledVisitor(); },
       "LAN pairing visitor requires verified SSTP and kernel TUN with default routing, route sync and local "
       "gateway disabled"},
      {"visitor section checked first",
       [](Config& c) {
         // The configuration still has SetDefaultRoute on, which alone gives the conflict message
         // of the row above. Emptying the forwards breaks the section as well, and the section's
         // message wins.
         c.LANPairVisitor = EnabledVisitor();
         c.LANPairVisitor->Forwards.clear();
       },
       "paired visitor requires 1 to 64 local forwards"},
      {"visitor ok",
       [](Config& c) {
         // Turning off the default route is enough to clear the conflict seen two rows above.
         c.LANPairVisitor = EnabledVisitor();
         c.SetDefaultRoute = false;
       },
       ""},
      {"gateway with default route", [](Config& c) { EnableGateway(c); },
       "gateway requires set_default_route=false and userspace_routing=false"},
      {"gateway with userspace",
       [](Config& c) { EnableGateway(c); c.SetDefaultRoute = false; c.UserspaceRouting = true; },
       "gateway requires set_default_route=false and userspace_routing=false"},
      {"gateway section checked first", [](Config& c) { c.Gateway.Enabled = true; },
       "gateway.lan_interface is required and must be an interface name"},
      {"gateway ok", [](Config& c) { EnableGateway(c); c.SetDefaultRoute = false; }, ""},
      {"gateway control url needs a registered device",
       [](Config& c) {
         // The section and routing rules pass here, so what fails is the identity rule: the
         // username "alice" does not have the form "device_" plus the device ID.
         EnableGateway(c);
         c.SetDefaultRoute = false;
         c.Gateway.ControlURL = "https://control.example";
       },
       "gateway reports require a registered device ID, account ID and matching device credentials"},
      {"gateway with userspace, section valid",
       [](Config& c) { EnableGateway(c); c.SetDefaultRoute = false; c.UserspaceRouting = true; },
       "gateway requires set_default_route=false and userspace_routing=false"},
      {"route sync with userspace", [](Config& c) { c.RouteSync.Enabled = true; c.UserspaceRouting = true; },
       "route sync requires userspace_routing=false"},
  };
  // Validate can rewrite fields, as the physical interface test shows, so each row gets its own
  // configuration.
  for (const ValidateCase& tc : cases) {
    Config c = Minimal();
    tc.change(c);
    Error err = c.Validate();
    EXPECT_EQ(err.message(), tc.want) << tc.name;
  }
}

// Validate rewrites PhysicalInterface in place: blanks around it are trimmed, "AUTO" becomes an
// empty string, and a GUID loses its braces and is lower-cased. The stored value is checked for
// refused rows as well, because the rewrite stays even when the result is rejected. The last row
// is one hex digit short.
TEST(ConfigValidateTest, NormalisesThePhysicalInterface) {
  const std::string refused = "select a Windows adapter from the network interface list";
  struct {
    const char* in;
    const char* stored;
    std::string want;
  } cases[] = {
      {"  AUTO ", "", ""},
      {"", "", ""},
      {"{6B29FC40-CA47-1067-B31D-00DD010662DA}", "6b29fc40-ca47-1067-b31d-00dd010662da", ""},
      // An adapter name instead of its GUID, and the all-zero GUID, are refused.
      {" Ethernet 2 ", "Ethernet 2", refused},
      {"{00000000-0000-0000-0000-000000000000}", "00000000-0000-0000-0000-000000000000", refused},
      {"6b29fc40-ca47-1067-b31d-00dd010662d", "6b29fc40-ca47-1067-b31d-00dd010662d", refused},
  };
  for (const auto& tc : cases) {
    Config c = Minimal();
    c.PhysicalInterface = tc.in;
    EXPECT_EQ(c.Validate().message(), tc.want) << tc.in;
    EXPECT_EQ(c.PhysicalInterface, tc.stored) << tc.in;
  }
}

TEST(ConfigValidateTest, MessagesFollowTheProcessLanguage) {
  {
    ScopedGlobalLanguage zh("zh");
    Config c = Minimal();
    c.ServerHost.clear();
    EXPECT_EQ(c.Validate().message(), "服务器地址不能为空");
    // A fresh configuration is needed because the empty host would be reported before the MTU.
    c = Minimal();
    c.MTU = 100;
    EXPECT_EQ(c.Validate().message(), "MTU 必须在 576–65535 之间");
    // 1000 is inside the range of 576 to 65535, so only the IPv6 floor of 1280 can fail.
    c.MTU = 1000;
    c.EnableIPv6 = true;
    EXPECT_EQ(c.Validate().message(), "启用 IPv6 时，隧道 MTU 必须至少为 1280 字节");
    c = Minimal();
    c.WorkerThreads = 40;
    EXPECT_EQ(c.Validate().message(), "工作线程数量不应超过 32，当前值: 40");
  }
  {
    ScopedGlobalLanguage ja("ja");
    Config c = Minimal();
    c.ServerHost.clear();
    EXPECT_EQ(c.Validate().message(), "サーバーホストを空にすることはできません");
    c = Minimal();
    c.RetryCount = -1;
    EXPECT_EQ(c.Validate().message(), "再試行回数を負にすることはできません");
  }
}

TEST(ConfigTest, ValidateTunnelMTUInLanguages) {
  // 0 is accepted even with IPv6 on, while 576 and 65535 are the inclusive ends of the range.
  EXPECT_TRUE(validateTunnelMTU(0, true, "en").ok());
  EXPECT_TRUE(validateTunnelMTU(576, false, "en").ok());
  EXPECT_TRUE(validateTunnelMTU(65535, true, "en").ok());
  // 70000 is above the IPv6 floor, so it gets the range message even with IPv6 on.
  EXPECT_EQ(validateTunnelMTU(70000, true, "zh").message(), "MTU 必须在 576–65535 之间");
  EXPECT_EQ(validateTunnelMTU(1279, true, "ja").message(), "IPv6 を使用するにはトンネル MTU が 1280 バイト以上必要です");
  EXPECT_EQ(validateTunnelMTU(1279, true, "ar").message(), "يتطلب IPv6 أن يكون MTU النفق 1280 بايت على الأقل");
  EXPECT_EQ(validateTunnelMTU(1279, true, "en").message(), "IPv6 requires a tunnel MTU of at least 1280 bytes");
}

TEST(ConfigTest, StringNeverShowsThePassword) {
  Config c = Minimal();
  c.Password = "s3cret";
  c.ServerPort = 443;
  EXPECT_EQ(c.String(), "SSTP Config: vpn.example.test:443 (User: alice)");
  // The same object yields the Chinese label once the translator changes, so the text is resolved
  // on each call and not stored.
  ScopedGlobalLanguage zh("zh");
  EXPECT_EQ(c.String(), "SSTP Config: vpn.example.test:443 (用户: alice)");
}

TEST(ConfigTest, ProtectedLANConfig) {
  Config c = DefaultConfig();
  EXPECT_FALSE(c.hasProtectedLANConfig());
  c.Gateway.Mode = "nat";
  EXPECT_FALSE(c.hasProtectedLANConfig());
  for (const char* mode : {"nat_services", "paired_services"}) {
    c.Gateway.Mode = mode;
    EXPECT_TRUE(c.hasProtectedLANConfig()) << mode;
  }
  // The mode is reset because the loop leaves it at "paired_services", which would make the last
  // expectation true by itself.
  c.Gateway.Mode = "routed";
  c.LANPairVisitor = LANPairVisitorConfig{};  // present, even disabled
  EXPECT_TRUE(c.hasProtectedLANConfig());
}

}  // namespace
}  // namespace velora
