/*
 * Checks the building of a Config from a profile: the exact text of each range error, how profile
 * fields overlay a base configuration, and the endpoint format. The cases start from one valid
 * profile and change only what they test, so a failure points at that change. The Config tests
 * create a temporary configuration home first, because the default log path is expected inside it.
 */
#include "desktop/gui/gui_session_config.h"

#include <gtest/gtest.h>

#include "desktop/gui/gui_home_test_util.h"

namespace velora {
namespace {

GUIProfile Valid() {
  GUIProfile p = DefaultGUIProfile();
  p.Server = "vpn.example.com";
  p.Username = "alice";
  p.Language = "en";
  return p;
}

TEST(ConfigFromGUIProfile, RangeTexts) {
  TempConfigHome home;
  struct Case {
    std::function<void(GUIProfile&)> change;
    std::string want;
  };
  // Each change breaks a single rule, since only the first failing check is reported. The case
  // with 101 tries turns AutoReconnect off to show that the range still applies then.
  const std::vector<Case> cases = {
      {[](GUIProfile& p) { p.ReconnectDelay = -1; }, "reconnect delay must be 1\u2013300 seconds"},
      {[](GUIProfile& p) { p.ReconnectDelay = 301; }, "reconnect delay must be 1\u2013300 seconds"},
      {[](GUIProfile& p) { p.MaxReconnectTries = 101; p.AutoReconnect = false; }, "reconnect attempts must be 0\u2013100"},
      {[](GUIProfile& p) { p.RouteMetric = 65536; }, "route metric must be between 0 and 65535"},
      {[](GUIProfile& p) { p.EnableIPv6 = true; p.MTU = 1200; }, "IPv6 requires a tunnel MTU of at least 1280 bytes"},
      {[](GUIProfile& p) { p.MTU = 500; }, "MTU must be between 576 and 65535"},
  };
  for (const Case& c : cases) {
    GUIProfile p = Valid();
    c.change(p);
    Result<Config> config = configFromGUIProfile("pw", p);
    ASSERT_FALSE(config.ok()) << c.want;
    EXPECT_EQ(config.error().message(), c.want);
  }
  // Passes only because normalisation runs before the MTU check, which therefore sees the replaced
  // value and not 0.
  GUIProfile zero_mtu = Valid();
  zero_mtu.EnableIPv6 = true;
  zero_mtu.MTU = 0;  // normalised to 1450... which IPv6 accepts
  EXPECT_TRUE(configFromGUIProfile("pw", zero_mtu).ok());
}

TEST(ConfigFromGUIProfile, FieldsOverlayTheBase) {
  TempConfigHome home;
  GUIProfile p = Valid();
  p.AutoReconnect = false;
  p.MaxReconnectTries = 5;
  p.DNSServers = {"9.9.9.9"};
  Result<Config> config = configFromGUIProfile("secret", p);
  ASSERT_TRUE(config.ok()) << config.error().message();
  // The profile asks for 5 tries, but AutoReconnect is off.
  EXPECT_EQ(config->MaxReconnectTries, 0);
  EXPECT_EQ(config->Password, "secret");
  EXPECT_TRUE(config->ManageIPv6);  // no base: defaults with IPv6 management on
  EXPECT_TRUE(config->OverrideServerDNS);
  EXPECT_EQ(config->LogFile, home.InData("logs/core.log"));
  EXPECT_EQ(config->Language, "en");

  // The profile is reused with its DNS list unchanged, so the differing results below come from
  // the added base alone.
  GUIBaseConfig base(DefaultConfig());
  base.DNS = {"9.9.9.9"};
  base.OverrideServerDNS = false;
  base.LogFile = "/tmp/own.log";
  p.BaseConfig = base;
  config = configFromGUIProfile("secret", p);
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_FALSE(config->OverrideServerDNS);  // same list as the base keeps its setting
  EXPECT_EQ(config->LogFile, "/tmp/own.log");
}

TEST(FormatGUIEndpoint, HostsAndPorts) {
  // The spaces must be trimmed before the brackets are added, or they would end up inside them.
  EXPECT_EQ(formatGUIEndpoint(" 2001:db8::1 ", 443), "[2001:db8::1]:443");
  EXPECT_EQ(formatGUIEndpoint("vpn", 11443), "vpn:11443");
}

}  // namespace
}  // namespace velora
