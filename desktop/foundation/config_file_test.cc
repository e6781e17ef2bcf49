/*
 * Passes short YAML and JSON texts to parseConfigFile and compares the resulting fields or the
 * error text. A table covers formats, extensions and the values that sectioned files keep or lose,
 * and separate tests cover error causes, overrides, the feed hook and saving. Loads through
 * Offline() leave the feed alone but still validate. The hook is process-wide, so the test that
 * sets it uses the disk fixture, whose teardown clears it again.
 */
#include "desktop/foundation/config_file.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>

#include "desktop/foundation/config_file_test_util.h"
#include "desktop/foundation/config_json.h"
#include "desktop/foundation/exclude_route_feed.h"
#include "internal/configdocument/configdocument.h"

namespace velora::config_file_test {
namespace {

// One row of the load table. `path` serves for its extension: the bytes are passed in directly and
// no file of that name is created. A failing row with an empty `error` has only the start of its
// message checked.
struct LoadCase {
  const char* name;
  const char* path;
  std::string bytes;
  std::function<void(const Config&)> check;  // nullptr when the load must fail
  const char* error = "";                    // expected error text on failure
};

TEST(ConfigFileTest, LoadTable) {
  const std::string sectioned = Fixture("desktop/foundation/testdata/sectioned_legacy.yaml");
  const LoadCase cases[] = {
      {"minimal yaml gets port 443", "c.yaml", Fixture("desktop/foundation/testdata/minimal.yaml"),
       [](const Config& c) {
         EXPECT_EQ(c.ServerPort, 443);
         EXPECT_EQ(c.MTU, 1450);
         EXPECT_EQ(c.Username, "alice");
       }},
      {"minimal json loads the same", "c.JSON", Fixture("desktop/foundation/testdata/minimal.json"),
       [](const Config& c) { EXPECT_EQ(c.ServerPort, 443); }},
      {"flat mtu 0 is kept", "c.yml", "server_host: h\nusername: u\nmtu: 0\n",
       [](const Config& c) { EXPECT_EQ(c.MTU, 0); }},
      {"sectioned file", "legacy.yaml", sectioned,
       [](const Config& c) {
         EXPECT_EQ(c.ServerHost, "vpn.example.test");
         EXPECT_EQ(c.ServerPort, 443);  // port 0 is dropped
         EXPECT_EQ(c.MTU, 1450);        // mtu 0 keeps the default
         EXPECT_EQ(c.RouteMetric, 0);   // metric 0 is kept
         EXPECT_EQ(c.RouteMonitorInterval, 15);
         EXPECT_FALSE(c.SetDefaultRoute);  // gateway enabled
         EXPECT_TRUE(c.Gateway.Enabled);
         EXPECT_EQ(c.Language, "en");
         ASSERT_EQ(c.DnsProxyConfig.LocalUpstreams.size(), 1u);
         EXPECT_EQ(c.DnsProxyConfig.LocalUpstreams, c.DnsProxyConfig.CnUpstreams);
         EXPECT_EQ(c.DnsProxyConfig.LocalUpstreams[0].Weight, 3);
       }},
      {"sectioned mtu -1 reaches validation", "legacy.yaml", "server: {host: h}\nauth: {username: u}\nnetwork: {mtu: -1}\n",
       nullptr, "Config validation failed: MTU must be between 576 and 65535"},
      {"explicit empty local upstreams stay empty", "legacy.yaml",
       "server: {host: h}\nauth: {username: u}\ndns_proxy:\n  local_upstreams: []\n  cn_upstreams: [{addr: '1.2.3.4:53'}]\n",
       [](const Config& c) {
         // Flattening drops the empty list and loadYAMLConfig puts it back. The cn_upstreams list
         // has an entry, so it needs no such repair.
         EXPECT_TRUE(c.DnsProxyConfig.LocalUpstreams.empty());
         ASSERT_EQ(c.DnsProxyConfig.CnUpstreams.size(), 1u);
       }},
      {"sectioned json is not flattened", "c.json", Fixture("desktop/foundation/testdata/sectioned.json"), nullptr,
       "Config validation failed: Server host cannot be empty"},
      {"surrogate escapes through the rewrite", "c.conf",
       Fixture("internal/configdocument/testdata/escaped_json.conf"),
       [](const Config& c) { EXPECT_EQ(c.Username, "\u00e9l\u00e8ve \U0001F600"); }},
      {"yaml refuses duplicates, the json fallback takes the last", "c.conf",
       R"({"server_host": "a", "username": "u", "server_host": "b"})",
       [](const Config& c) { EXPECT_EQ(c.ServerHost, "b"); }},
      {"yaml extension has no json fallback", "c.yaml", R"({"server_host": "a", "username": "u", "server_host": "b"})",
       nullptr, "Failed to parse config file: invalid_configuration_document"},
      {"fallback reports the json error", "noext", "a: [", nullptr, ""},
      {"size limit", "c.yml", "", nullptr, "Failed to parse config file: configuration_size_limit"},
      {"wrong kind", "c.yml", "server_host: h\nusername: u\nserver_port: [1]\n", nullptr, ""},
      {"integral float reads as integer", "c.yml", "server_host: h\nusername: u\nmtu: 1400.0\n",
       [](const Config& c) { EXPECT_EQ(c.MTU, 1400); }},
      {"case-insensitive keys", "c.yml", "Server_Host: h\nUSERNAME: u\n",
       [](const Config& c) { EXPECT_EQ(c.ServerHost, "h"); }},
      {"yaml 1.1 booleans", "c.yml", "server_host: h\nusername: u\nverify_cert: off\nenable_ipv6: yes\nmtu: 1300\n",
       [](const Config& c) {
         EXPECT_FALSE(c.VerifyCert);
         // The row's mtu of 1300 stays above the 1280 that IPv6 needs, so validation passes with
         // IPv6 on.
         EXPECT_TRUE(c.EnableIPv6);
       }},
  };
  for (const LoadCase& tc : cases) {
    // Validation stays on, so a row that parses well can still fail with the validation message.
    auto loaded = parseConfigFile(tc.path, tc.bytes, Offline());
    // A std::function made from nullptr tests as false, which marks the rows that must fail.
    if (tc.check) {
      ASSERT_TRUE(loaded.ok()) << tc.name << ": " << loaded.error().message();
      tc.check(*loaded);
    } else {
      ASSERT_FALSE(loaded.ok()) << tc.name;
      if (*tc.error) {
        EXPECT_EQ(loaded.error().message(), tc.error) << tc.name;
      }
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // It also holds for rows without an expected text: each failure must be wrapped as either a
      // parse or a validation error.
      EXPECT_EQ(loaded.error().message().rfind("Failed to parse config file: ", 0) == 0 ||
                    loaded.error().message().rfind("Config validation failed: ", 0) == 0,
                true)
          << tc.name << ": " << loaded.error().message();
    }
  }
}

TEST(ConfigFileTest, ParseErrorsKeepTheirCause) {
  // One byte over the limit is the smallest size that is refused, and the check comes before any
  // parsing.
  auto loaded = parseConfigFile("c.yaml", std::string(configdocument::kMaxDocumentBytes + 1, 'a'), Offline());
  ASSERT_FALSE(loaded.ok());
  // The message is translated text, so callers recognise the reason through the attached cause and
  // not by comparing strings.
  EXPECT_TRUE(loaded.error().Is(configdocument::kErrSizeLimit));
}

TEST(ConfigFileTest, OverridesAndSkippedValidation) {
  LoadConfigOptions o = Offline();
  o.IPv6Override = true;
  // 1000 lies within the general range of 576 to 65535. It is the IPv6 override that raises the
  // minimum to 1280, so the failure shows that both overrides were applied before validation.
  o.MTUOverride = 1000;
  auto loaded = parseConfigFile("c.yml", "server_host: h\nusername: u\n", o);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "Config validation failed: IPv6 requires a tunnel MTU of at least 1280 bytes");
  o.SkipValidation = true;
  // With validation off, port 99999 and the absent host and username are accepted, yet the
  // overrides still take effect.
  loaded = parseConfigFile("c.yml", "server_port: 99999\n", o);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->EnableIPv6);
  EXPECT_EQ(loaded->MTU, 1000);
}

TEST_F(ConfigFileDiskTest, ExcludeRouteFeedHook) {
  const std::string text = "server_host: h\nusername: u\nexclude_routes: [10.0.0.0/8]\nexclude_routes_url: https://feed.test/list\n";
  // Default options ask for the feed. No hook is set yet, so a configuration with a feed URL must
  // fail and not load quietly without the feed's routes.
  LoadConfigOptions online;
  auto loaded = parseConfigFile("c.yml", text, online);
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(loaded.error().Is(kErrExcludeRouteFeedUnavailable));

  int calls = 0;
  // The hook refers to the local `calls`, so it must not be called once this test body has ended.
  SetExcludeRouteFeed([&](Config& c, const Ctx&) {
    ++calls;
    c.ExcludeRoutes.push_back("192.168.0.0/16");
    return Error();
  });
  loaded = parseConfigFile("c.yml", text, online);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // The hook receives the decoded Config and appends to it, so the route from the file stays
  // first.
  EXPECT_EQ(loaded->ExcludeRoutes, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
  EXPECT_TRUE(parseConfigFile("c.yml", text, Offline()).ok());
  // The offline load just before succeeded without calling the hook, so the count is still 1.
  EXPECT_EQ(calls, 1);

  Config c = *loaded;
  Ctx cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  // Cancellation is tested before the URL and the hook, so even a configured feed is not called.
  EXPECT_TRUE(c.loadRemoteExcludeRoutesContext(cancelled).Is(kErrCanceled));
  // Without a URL the load succeeds before the hook is looked up, which the unchanged count below
  // confirms.
  c.ExcludeRoutesURL.clear();
  EXPECT_TRUE(c.loadRemoteExcludeRoutes().ok());
  EXPECT_EQ(calls, 1);
}

TEST_F(ConfigFileDiskTest, SaveWritesPrivateJsonAndReloads) {
  fs::path file = dir_ / "client.json";
  // The old file starts out readable by group and others, so the mode check below shows that
  // saving narrows it to 0600 and does not carry the old mode over.
  Write(file, "old", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  Config c = DefaultConfig();
  c.ServerHost = "vpn.example.test";
  c.Username = "alice";
  // The password holds characters that some JSON writers escape; the comparison after reloading
  // shows that it comes back unchanged.
  c.Password = "secret<&>";
  ASSERT_TRUE(c.SaveConfig(testsupport::PathUtf8(file)).ok());
  EXPECT_EQ(testsupport::TestFileMode(testsupport::PathUtf8(file)), 0600u);
  std::string text = ReadFile(file);
  EXPECT_EQ(text, MarshalConfigFile(c));
  // An empty list must be written as [], neither left out nor null.
  EXPECT_NE(text.find("\"local_networks\": []"), std::string::npos);
  auto back = parseConfigFile(file.string(), text, Offline());
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Comparing the encoded forms covers every field that the encoder writes, without naming each
  // one here.
  EXPECT_EQ(EncodeConfigJSON(*back), EncodeConfigJSON(c));
  // A leftover temporary file from the save would show up as a second name.
  EXPECT_EQ(Names(), std::vector<std::string>{"client.json"});
}

}  // namespace
}  // namespace velora::config_file_test
