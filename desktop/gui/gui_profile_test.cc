/*
 * Tests the profile type and its conversions: credential keys, normalisation, the JSON form for
 * the page, the JSON form on disk and the default path. Most tests feed in small profiles or JSON
 * texts and compare exact values, because stored files and saved passwords depend on these forms
 * staying the same. The page form and the disk form are tested apart, since the disk form leaves
 * out credentialAvailable and has its own defaults for missing keys.
 */
#include "desktop/gui/gui_profile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "desktop/gui/gui_home_test_util.h"
#include "internal/jsontext/json_text.h"

namespace velora {
namespace {

// The literal key pins the derivation. If it changed, passwords saved under the old key would no
// longer be found.
TEST(GUIProfile, CredentialKeyVector) {
  GUIProfile p;
  p.ID = " office ";
  p.Server = " VPN.Example.COM ";
  p.Port = 0;
  p.Username = "alice";
  EXPECT_EQ(guiCredentialKey(p), "profile/office/8e42d6da726b46b48ba0cc8eafbb54bd");

  // The server's case and the profile's name don't enter the key, so renaming a profile keeps its
  // password; a different port gives a different key.
  GUIProfile lower = p;
  lower.Server = "vpn.example.com";
  lower.Name = "renamed";
  EXPECT_EQ(guiCredentialKey(lower), guiCredentialKey(p));
  GUIProfile other_port = p;
  other_port.Port = 443;
  EXPECT_NE(guiCredentialKey(other_port), guiCredentialKey(p));
}

TEST(GUIProfile, Normalisation) {
  GUIProfile blank;
  blank.ID = "   ";
  blank.Language = "  ";
  // DNS entries are trimmed but blank ones stay, so the list keeps its length of two.
  blank.DNSServers = {" 1.1.1.1 ", ""};
  // "auto" in any padding or case shown here means no fixed interface and is stored as an empty
  // string.
  blank.PhysicalInterface = " AUTO ";
  GUIProfile n = normalizeGUIProfile(blank);
  EXPECT_EQ(n.ID, "default");
  // Only the default profile gets a name filled in; "work" below stays without one.
  EXPECT_EQ(n.Name, "Default");
  EXPECT_EQ(n.Port, 11443);
  EXPECT_EQ(n.MTU, 1450);
  EXPECT_EQ(n.Language, "zh-CN");
  EXPECT_EQ(n.LogLevel, "info");
  EXPECT_EQ(n.ReconnectDelay, 5);
  EXPECT_EQ(n.MaxReconnectTries, 0);  // autoReconnect off keeps 0
  EXPECT_EQ(n.PhysicalInterface, "");
  EXPECT_EQ(n.DNSServers, (std::vector<std::string>{"1.1.1.1", ""}));

  GUIProfile named;
  named.ID = "work";
  // With reconnecting on, a try count of 0 becomes 5, in contrast to the blank profile above.
  named.AutoReconnect = true;
  // Language is replaced only when blank. Any other text keeps its spaces, unlike the id.
  named.Language = " en ";
  // 0 is a valid metric here, so it isn't swapped for the default of 100.
  named.RouteMetric = 0;
  n = normalizeGUIProfile(named);
  EXPECT_EQ(n.Name, "");
  EXPECT_EQ(n.MaxReconnectTries, 5);
  EXPECT_EQ(n.Language, " en ");
  EXPECT_EQ(n.RouteMetric, 0);
  // An empty name is left out of the page form altogether.
  EXPECT_FALSE(GUIProfileToJSON(n).contains("name"));
}

TEST(GUIProfile, PageFormHasTheKeysInOrder) {
  GUIProfile p = DefaultGUIProfile();
  // Fills the optional fields, so that their keys appear and the whole order can be checked.
  p.ManagementURL = "https://m";
  p.EnableIPv6 = true;
  p.ManageIPv6 = false;
  p.CACertFile = "/ca.pem";
  p.ExcludeRoutesURL = "https://routes";
  p.BaseConfig = GUIBaseConfig(DefaultConfig());
  GUIJson j = GUIProfileToJSON(p);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {
      "physicalInterface", "managementURL",    "enableIPv6",      "manageIPv6", "caCertFile",
      "excludeRoutes",     "excludeRoutesURL", "maxReconnectTries", "reconnectDelay", "logLevel",
      "baseConfig",        "id",               "name",            "server",     "port",
      "username",          "rememberPassword", "credentialAvailable", "verifyCertificate", "dnsServers",
      "setDefaultRoute",   "mtu",              "routeMetric",     "autoReconnect", "language"};
  EXPECT_EQ(keys, want);
  // No routes are sent as an empty array, not as null or a missing key.
  EXPECT_EQ(j["excludeRoutes"], GUIJson::array());

  Result<GUIProfile> back = GUIProfileFromJSON(j);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(GUIProfileToJSON(*back), j);
  // A port given as a string is refused, not converted.
  EXPECT_FALSE(GUIProfileFromJSON(jsontext::ParseOrdered(R"({"port":"443"})")).ok());
}

TEST(GUIProfile, BaseConfigNeverCarriesAPassword) {
  Config config = DefaultConfig();
  config.Password = "secret";
  config.ServerHost = "vpn";
  // The copy drops the password at construction, before any encoding takes place; decoding below
  // drops one found in the JSON as well.
  GUIBaseConfig base(config);
  EXPECT_TRUE(base.Password.empty());
  GUIJson j = EncodeGUIBaseConfig(base);
  EXPECT_FALSE(j.contains("password"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The top level is sorted by key.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Nested sections keep Config's own order.
  EXPECT_EQ(j["gateway"].begin().key(), "enabled");

  Result<GUIBaseConfig> read = DecodeGUIBaseConfig(jsontext::ParseOrdered(R"({"password":"p","server_host":"h"})"));
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->Password.empty());
  EXPECT_TRUE(read->ManageIPv6);  // absent reads as on
  EXPECT_EQ(read->ServerHost, "h");
}

TEST(GUIProfile, DiskFormDefaults) {
  struct Case {
    const char* json;
    int64_t port, metric;
    std::string physical;
    bool verify;
  };
  // A missing port reads as 443, but an explicit 0 is normalised to 11443. A missing metric reads
  // as 100, while an explicit 0 stays. The interface falls back to baseConfig only when its own
  // key is missing: an explicit "" beats "eth1".
  const std::vector<Case> cases = {
      {R"({"id":"a"})", 443, 100, "", true},
      {R"({"id":"a","port":0,"routeMetric":0})", 11443, 0, "", true},
      {R"({"id":"a","verifyCertificate":false,"baseConfig":{"physical_interface":"eth1"}})", 443, 100, "eth1", false},
      {R"({"id":"a","physicalInterface":"","baseConfig":{"physical_interface":"eth1"}})", 443, 100, "", true},
  };
  for (const Case& c : cases) {
    Result<GUIProfile> p = fromDiskGUIProfile(jsontext::ParseOrdered(c.json));
    ASSERT_TRUE(p.ok()) << c.json;
    EXPECT_EQ(p->Port, c.port) << c.json;
    EXPECT_EQ(p->RouteMetric, c.metric) << c.json;
    EXPECT_EQ(p->PhysicalInterface, c.physical) << c.json;
    EXPECT_EQ(p->VerifyCertificate, c.verify) << c.json;
    GUIJson disk = toDiskGUIProfile(*p);
    EXPECT_FALSE(disk.contains("credentialAvailable"));
    // Both keys must be written even when empty or 0. Without them, the next load of the last case
    // would bring back "eth1", and a metric of 0 would return as 100.
    EXPECT_TRUE(disk.contains("physicalInterface") && disk.contains("routeMetric"));
  }
  // A stray "credentialAvailable" on disk is not trusted.
  EXPECT_FALSE(fromDiskGUIProfile(jsontext::ParseOrdered(R"({"credentialAvailable":true})"))->CredentialAvailable);
}

TEST(GUIProfile, DefaultProfileAndPath) {
  GUIProfile d = DefaultGUIProfile();
  EXPECT_EQ(d.ID, "default");
  EXPECT_EQ(d.Port, 11443);
  EXPECT_EQ(d.Language, "zh-CN");
  EXPECT_EQ(d.RouteMetric, 100);
  EXPECT_TRUE(d.AutoReconnect && d.VerifyCertificate && d.SetDefaultRoute);
  EXPECT_FALSE(d.BaseConfig.has_value());

#ifndef _WIN32  // Windows reads only %APPDATA%
  testsupport::SetEnv("XDG_CONFIG_HOME", "/tmp/xdg-profile-path");
  EXPECT_EQ(*DefaultGUIProfilePath(), "/tmp/xdg-profile-path/corvel/gui-profiles.json");
  // A relative XDG_CONFIG_HOME is ignored, and the path falls back to .config under HOME.
  testsupport::SetEnv("XDG_CONFIG_HOME", "relative");
  testsupport::SetEnv("HOME", "/home/u");
  EXPECT_EQ(*DefaultGUIProfilePath(), "/home/u/.config/corvel/gui-profiles.json");
#endif
  ForgetUserConfigDir();
  // With no configuration directory to find, the path is an error and not a guess.
  ASSERT_FALSE(DefaultGUIProfilePath().ok());
  EXPECT_EQ(DefaultGUIProfilePath().error().message().rfind("resolve user configuration directory: ", 0), 0u);
}

}  // namespace
}  // namespace velora
