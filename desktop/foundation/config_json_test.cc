/*
 * Checks the JSON form of Config in both directions: which keys are written and in what order, the
 * text of the saved file, a round trip, the reading rules and inputs that must be refused. Decode
 * targets start from DefaultConfig, since decoding overlays a record and the outcome depends on
 * what it held before. Comparisons of whole JSON objects also check key order, because an
 * ordered_json object is compared as a sequence.
 */
#include "desktop/foundation/config_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/jsontext/json_text.h"

namespace velora {
namespace {

TEST(ConfigJsonTest, EncodesKeysInFieldOrderAndOmitsEmptyOnes) {
  Config c = DefaultConfig();
  JsonDocument j = EncodeConfigJSON(c);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(keys.front(), "route_sync");  // device_id and account_id omitted while empty
  EXPECT_EQ(keys[1], "gateway");
  EXPECT_EQ(keys[2], "server_host");  // lan_pair_visitor omitted while absent
  EXPECT_EQ(keys.back(), "dns_proxy");
  EXPECT_FALSE(j.contains("physical_interface"));
  EXPECT_EQ(j["local_networks"], JsonDocument::array());
  EXPECT_EQ(j["exclude_routes"], JsonDocument::array());
  EXPECT_EQ(j["route_sync"], jsontext::ParseOrdered(R"({"enabled":false})"));
  EXPECT_FALSE(j["gateway"].contains("service_grants"));
  EXPECT_FALSE(j["gateway"].contains("pairing"));
  EXPECT_FALSE(j["dns_proxy"]["local_upstreams"][0].contains("server_name"));
  // bind_addr carries no omit flag, so it is written even when empty, unlike server_name just
  // above.
  EXPECT_EQ(j["dns_proxy"]["local_upstreams"][0]["bind_addr"], "");
  EXPECT_FALSE(j["dns_proxy"].contains("physicalBindAddr"));

  c.DeviceID = "d";
  c.PhysicalInterface = "x";
  c.LANPairVisitor = LANPairVisitorConfig{};
  c.Gateway.Pairing = GatewayPairingConfig{};
  c.Gateway.HealthProbes["10.0.0.0/24"] = "10.0.0.1:80";
  j = EncodeConfigJSON(c);
  EXPECT_EQ(j.begin().key(), "device_id");
  EXPECT_EQ(j["lan_pair_visitor"], jsontext::ParseOrdered(
                                       R"({"enabled":false,"gateway_endpoint":"","gateway_public_key":"","forwards":[]})"));
  // The port stays although it is 0, while the empty visitor_public_keys list is flagged and drops
  // out.
  EXPECT_EQ(j["gateway"]["pairing"], jsontext::ParseOrdered(R"({"port":0})"));
  EXPECT_EQ(j["physical_interface"], "x");
}

TEST(ConfigJsonTest, FileTextEscapesHtmlCharactersAndEndsWithANewline) {
  Config c = DefaultConfig();
  c.Password = "a<b>&c\xe2\x80\xa8";
  std::string text = MarshalConfigFile(c);
  EXPECT_NE(text.find("\"password\": \"a\\u003cb\\u003e\\u0026c\\u2028\""), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  // rfind with start position 0 can match just at the front, which makes this a prefix test.
  EXPECT_EQ(text.rfind("{\n  \"route_sync\": {\n    \"enabled\": false\n  },\n", 0), 0u) << text.substr(0, 80);
  Config back = DefaultConfig();
  ASSERT_TRUE(UnmarshalConfigJSON(text, back).ok());
  EXPECT_EQ(back.Password, c.Password);
}

TEST(ConfigJsonTest, RoundTripKeepsEveryField) {
  Config c = DefaultConfig();
  c.DeviceID = "0123456789abcdef0123456789abcdef";
  c.RouteSync = {true, "https://control.example.test", "/state/routes.json"};
  c.Gateway.Enabled = true;
  c.Gateway.Mode = "paired_services";
  c.Gateway.ServiceGrants = {{"192.168.1.10", "tcp", 22}};
  c.Gateway.Pairing = GatewayPairingConfig{5000, {"key"}};
  c.LANPairVisitor = LANPairVisitorConfig{true, "10.1.1.1:5000", "pub", {{"udp", 53, "192.168.1.1:53"}}};
  c.DnsProxyConfig.Policies = {{"example.test", "", "", "", "cn"}};
  c.ServerPort = 8443;
  c.MTU = 1400;
  c.ExcludeRoutes = {"10.0.0.0/8"};
  // The target starts from the same defaults as c, so a value proves that its key was written and
  // read back only where it differs from the default.
  Config back = DefaultConfig();
  ASSERT_TRUE(UnmarshalConfigJSON(MarshalConfigFile(c), back).ok());
  EXPECT_EQ(EncodeConfigJSON(back), EncodeConfigJSON(c));
}

TEST(ConfigJsonTest, DecodingRules) {
  struct {
    const char* json;
    std::function<void(const Config&)> check;
  } cases[] = {
      {R"({"Server_Host": "a", "SERVER_PORT": 1})", [](const Config& c) {
         EXPECT_EQ(c.ServerHost, "a");
         EXPECT_EQ(c.ServerPort, 1);
       }},
      {R"({"server_host": "exact", "Server_Host": "later wins"})", [](const Config& c) {
         // Both spellings reach the same field and are applied in document order; an exact match
         // earns no priority over a later key.
         EXPECT_EQ(c.ServerHost, "later wins");
       }},
      {R"({"unknown": [1, {"x": 2}], "mtu": 1300})", [](const Config& c) { EXPECT_EQ(c.MTU, 1300); }},
      {R"({"mtu": null, "dns": null, "lan_pair_visitor": null})", [](const Config& c) {
         // Null leaves the default MTU of 1450 in place but empties the list and the optional.
         EXPECT_EQ(c.MTU, 1450);
         EXPECT_TRUE(c.DNS.empty());
         EXPECT_FALSE(c.LANPairVisitor.has_value());
       }},
      {R"({"lan_pair_visitor": {}})", [](const Config& c) { EXPECT_TRUE(c.LANPairVisitor.has_value()); }},
      {R"({"gateway": {"health_probes": {"b": "1", "a": "2"}}})", [](const Config& c) {
         EXPECT_EQ(c.Gateway.HealthProbes.size(), 2u);
       }},
      // The dns_proxy legacy keys.
      {R"({"dns_proxy": {"cn_upstreams": [{"addr": "9.9.9.9:53"}]}})", [](const Config& c) {
         EXPECT_TRUE(c.DnsProxyConfig.LocalUpstreams.empty());
         ASSERT_EQ(EffectiveLocalUpstreams(c.DnsProxyConfig).size(), 1u);
         EXPECT_EQ(EffectiveLocalUpstreams(c.DnsProxyConfig)[0].Addr, "9.9.9.9:53");
         // The new entry does not inherit a proto from the default upstream that it replaces.
         EXPECT_EQ(EffectiveLocalUpstreams(c.DnsProxyConfig)[0].Proto, "");
       }},
      {R"({"dns_proxy": {"local_upstreams": []}})", [](const Config& c) {
         EXPECT_TRUE(EffectiveLocalUpstreams(c.DnsProxyConfig).empty());
       }},
      {R"({"dns_proxy": {"local_upstreams": null}})", [](const Config& c) {
         EXPECT_TRUE(EffectiveLocalUpstreams(c.DnsProxyConfig).empty());
       }},
      {R"({"dns_proxy": {"global_upstreams": [{"addr": "4.4.4.4:53"}]}})", [](const Config& c) {
         // global_upstreams alone does not displace the default remote list; the next case has to
         // empty remote_upstreams to make it effective.
         EXPECT_EQ(EffectiveRemoteUpstreams(c.DnsProxyConfig)[0].Addr, "8.8.8.8:53");
       }},
      {R"({"dns_proxy": {"remote_upstreams": [], "global_upstreams": [{"addr": "4.4.4.4:53"}]}})",
       [](const Config& c) { EXPECT_EQ(EffectiveRemoteUpstreams(c.DnsProxyConfig)[0].Addr, "4.4.4.4:53"); }},
  };
  for (const auto& tc : cases) {
    Config c = DefaultConfig();
    Error err = UnmarshalConfigJSON(tc.json, c);
    // A failed load may leave c half changed, so check runs only after success.
    ASSERT_TRUE(err.ok()) << tc.json << ": " << err.message();
    tc.check(c);
  }
}

TEST(ConfigJsonTest, WrongKindsFail) {
  // Besides plain mismatches, these cover a fraction, 2^64-1 which no int64 can hold, 70000 beyond
  // the 16-bit range, a negative port, wrong kinds inside lists and nested records, a root that is
  // not an object, and truncated text.
  const char* cases[] = {
      R"({"server_port": "443"})",
      R"({"server_port": 1.5})",
      R"({"server_port": 18446744073709551615})",
      R"({"verify_cert": "true"})",
      R"({"dns": "8.8.8.8"})",
      R"({"dns": [1]})",
      R"({"gateway": []})",
      R"({"gateway": {"pairing": {"port": 70000}}})",
      R"({"lan_pair_visitor": {"forwards": [{"local_port": -1}]}})",
      R"({"dns_proxy": {"local_upstreams": [{"weight": "5"}]}})",
      R"([])",
      R"({"a": )",
  };
  for (const char* json : cases) {
    Config c = DefaultConfig();
    EXPECT_FALSE(UnmarshalConfigJSON(json, c).ok()) << json;
  }
  Config c = DefaultConfig();
  Error err = UnmarshalConfigJSON(R"({"server_port": "443"})", c);
  // The message has to lead the reader to the offending key.
  EXPECT_NE(err.message().find("server_port"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace velora
