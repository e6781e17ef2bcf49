/*
 * Runs the gateway rules over tables of accepted and rejected input. Where a rule returns an
 * error, the tests mostly compare the whole message, with an empty string standing for success, so
 * rewording a message or reordering two checks shows up as a failure. The section and start tests
 * begin with a configuration that passes, let a row change it through a small function, and then
 * call the validator. That keeps the row's edit as the reason for its result. The tests share no
 * mutable state and can run in any order.
 */
#include "desktop/foundation/gateway_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/foundation/config.h"

namespace velora {
namespace {

// The baseline the section and start cases edit: one LAN /24 and one separate source /24, which
// pass the section check as they stand. ID and StateFile are left unset, because
// validateGatewayConfig fills them on its own normalized copy. Changing a value here can change
// which check many rows reach first.
GatewayConfig Enabled(std::string mode = "nat") {
  GatewayConfig c;
  c.Enabled = true;
  c.Mode = std::move(mode);
  c.LANInterface = "eth1";
  c.PublishedCIDRs = {"192.168.50.0/24"};
  c.AllowedSources = {"10.8.0.0/24"};
  return c;
}

TEST(GatewayPrefixesTest, CanonicalUnicastReservedAndOverlap) {
  struct Case {
    std::vector<std::string> cidrs;
    std::string want;  // "" for accepted
  };
  const std::vector<Case> cases = {
      {{"192.168.1.1/24"}, "gateway requires canonical unicast CIDRs, got \"192.168.1.1/24\""},
      {{"0.0.0.0/0"}, "gateway requires canonical unicast CIDRs, got \"0.0.0.0/0\""},
      {{"10.0.0.0/0"}, "gateway requires canonical unicast CIDRs, got \"10.0.0.0/0\""},
      {{"::/0"}, "gateway requires canonical unicast CIDRs, got \"::/0\""},
      {{"fd00::/8"}, ""},
      {{"fc00::/6"}, "gateway requires canonical unicast CIDRs, got \"fc00::/6\""},
      {{"2000::/3"}, ""},
      {{"100.64.0.0/10"}, ""},
      {{"192.168.0.0/16"}, ""},
      {{"169.254.1.0/24"}, "gateway requires canonical unicast CIDRs, got \"169.254.1.0/24\""},
      {{"127.1.0.0/16"}, "gateway requires canonical unicast CIDRs, got \"127.1.0.0/16\""},
      {{"224.0.0.0/4"}, "gateway requires canonical unicast CIDRs, got \"224.0.0.0/4\""},
      {{"240.0.0.0/4"}, "gateway requires canonical unicast CIDRs, got \"240.0.0.0/4\""},
      {{"126.0.0.0/7"}, "gateway CIDR 126.0.0.0/7 overlaps reserved addresses"},
      {{"160.0.0.0/3"}, "gateway CIDR 160.0.0.0/3 overlaps reserved addresses"},
      {{"128.0.0.0/1"}, "gateway CIDR 128.0.0.0/1 overlaps reserved addresses"},
      {{"10.0.0.0/8", "10.1.0.0/16"}, "overlapping gateway CIDRs: 10.1.0.0/16 and 10.0.0.0/8"},
      {{"10.0.0.0/8", "fd00::/8"}, ""},
      {{"fe80::/10"}, "gateway requires canonical unicast CIDRs, got \"fe80::/10\""},
      {{"::ffff:10.0.0.0/104"}, "gateway requires canonical unicast CIDRs, got \"::ffff:10.0.0.0/104\""},
  };
  for (const Case& c : cases) {
    auto got = gatewayPrefixes(c.cidrs);
    // One comparison covers both outcomes: success becomes an empty string, so an unexpected error
    // prints its text. The label reads the first CIDR, so a row must list at least one.
    EXPECT_EQ(got.ok() ? "" : got.error().message(), c.want) << c.cidrs[0];
  }
}

TEST(GatewaySectionTest, SectionChecksInOrder) {
  struct Case {
    const char* name;
    // Changes the fresh baseline in place. A row that needs two faults at once, to prove which is
    // reported first, sets both here.
    std::function<void(GatewayConfig&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"enabled nat", [](GatewayConfig&) {}, ""},
      {"id of 15", [](GatewayConfig& c) { c.ID = "abcdefghij12345"; }, ""},
      {"id of 16", [](GatewayConfig& c) { c.ID = "abcdefghij123456"; },
       "gateway.id must be a short name and state_file must be a clean absolute path"},
      {"id with underscore first", [](GatewayConfig& c) { c.ID = "_gw"; },
       "gateway.id must be a short name and state_file must be a clean absolute path"},
      {"relative state file, disabled", [](GatewayConfig& c) { c.Enabled = false; c.StateFile = "gw.json"; },
       "gateway.id must be a short name and state_file must be a clean absolute path"},
      {"trailing separator", [](GatewayConfig& c) { c.StateFile = "/var/lib/gw/"; },
       "gateway.id must be a short name and state_file must be a clean absolute path"},
      {"dot element", [](GatewayConfig& c) { c.StateFile = "/var/./gw.json"; },
       "gateway.id must be a short name and state_file must be a clean absolute path"},
      {"capital mode, disabled", [](GatewayConfig& c) { c.Enabled = false; c.Mode = "NAT"; }, ""},
      {"capital mode, enabled", [](GatewayConfig& c) { c.Mode = "NAT"; },
       "gateway.mode must be nat, routed, nat_services or paired_services"},
      {"grants in nat", [](GatewayConfig& c) { c.ServiceGrants = {{"192.168.50.10", "tcp", 80}}; },
       "gateway.service_grants requires nat_services or paired_services mode"},
      {"http control url off loopback", [](GatewayConfig& c) { c.ControlURL = "http://control.example"; },
       "gateway.control_url must be a secure control API base URL"},
      {"probe on unknown cidr", [](GatewayConfig& c) { c.HealthProbes = {{"10.9.0.0/24", "10.9.0.1:80"}}; },
       "gateway.health_probes must reference a configured published CIDR"},
      {"probe outside its cidr", [](GatewayConfig& c) { c.HealthProbes = {{"192.168.50.0/24", "192.168.51.1:80"}}; },
       "gateway health probe must be a literal unicast address and port within its published CIDR"},
      {"probe accepted", [](GatewayConfig& c) { c.HealthProbes = {{"192.168.50.0/24", "192.168.50.1:80"}}; }, ""},
      {"routed manages forwarding", [](GatewayConfig& c) { c.Mode = "routed"; c.ManageForwarding = true; },
       "routed mode uses host-managed IP forwarding; set manage_forwarding=false"},
      {"no lan interface", [](GatewayConfig& c) { c.LANInterface = ""; },
       "gateway.lan_interface is required and must be an interface name"},
      {"lan interface with blank and braces", [](GatewayConfig& c) { c.LANInterface = "Ethernet {2}"; }, ""},
      {"64 pairs", [](GatewayConfig& c) {
         // The baseline entries are cleared first so that the count is exact: 8 LANs times 8
         // sources gives 64 pairs, the highest number accepted. The 192.168 and 10.8 ranges never
         // overlap, so no other rule interferes.
         c.PublishedCIDRs.clear();
         c.AllowedSources.clear();
         for (int i = 0; i < 8; ++i) {
           c.PublishedCIDRs.push_back("192.168." + std::to_string(i) + ".0/24");
           c.AllowedSources.push_back("10.8." + std::to_string(i) + ".0/24");
         }
       }, ""},
      {"65 pairs", [](GatewayConfig& c) {
         // 13 LANs times 5 sources gives 65 pairs, one over the limit. The limit applies to the
         // product, not to the length of either list.
         c.PublishedCIDRs.clear();
         c.AllowedSources.clear();
         for (int i = 0; i < 13; ++i) c.PublishedCIDRs.push_back("192.168." + std::to_string(i) + ".0/24");
         for (int i = 0; i < 5; ++i) c.AllowedSources.push_back("10.8." + std::to_string(i) + ".0/24");
       }, "gateway requires published_cidrs and allowed_sources (at most 64 source/destination pairs)"},
      {"nat with IPv6 source", [](GatewayConfig& c) { c.AllowedSources.push_back("fd10::/64"); },
       "IPv6 LAN publishing requires routed or paired_services mode"},
      {"routed v6 lan without v6 source", [](GatewayConfig& c) {
         // The only source is IPv4, so nothing could reach the added IPv6 LAN in routed mode. The
         // next row publishes the same LAN in paired mode, where this family rule does not apply.
         c.Mode = "routed";
         c.PublishedCIDRs.push_back("fd00:1::/64");
       }, "no permitted source family for published LAN fd00:1::/64"},
      {"paired accepts it", [](GatewayConfig& c) {
         c.Mode = "paired_services";
         // Paired mode needs a listener port as well as an acceptable control URL, so both are set
         // to let the row get as far as the address rules.
         c.Pairing = GatewayPairingConfig{5000, {}};
         c.ControlURL = "https://control.example/api";
         c.PublishedCIDRs.push_back("fd00:1::/64");
       }, ""},
      {"pairing checked before the control URL", [](GatewayConfig& c) {
         // Two faults on purpose: no pairing port, and plain HTTP to a host that is not loopback.
         // The expected text is the pairing one, which fixes the order of the two checks.
         c.Mode = "paired_services";
         c.ControlURL = "http://control.example/api";
       }, "paired gateway requires a local listener port from 1 to 65535"},
      {"source overlaps lan", [](GatewayConfig& c) { c.AllowedSources = {"192.168.50.128/25"}; },
       "VPN source 192.168.50.128/25 overlaps published LAN 192.168.50.0/24"},
      {"grant outside published", [](GatewayConfig& c) {
         c.Mode = "nat_services";
         c.ServiceGrants = {{"192.168.51.10", "tcp", 80}};
       }, "gateway service address 192.168.51.10 is outside published LAN prefixes"},
  };
  for (const Case& c : cases) {
    GatewayConfig section = Enabled();
    c.edit(section);
    Error err = validateGatewayConfig(section);
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want) << c.name;
  }
}

TEST(GatewaySectionTest, EmptySectionNormalizesAndValidates) {
  GatewayConfig empty;
  GatewayConfig n = normalizedGatewayConfig(empty);
  EXPECT_EQ(n.ID, "default");
  EXPECT_EQ(n.Mode, "nat");
  // Both separators are accepted because the default path is built in the platform's own style.
  EXPECT_TRUE(n.StateFile.ends_with("gateway/default.json") || n.StateFile.ends_with("gateway\\default.json"))
      << n.StateFile;
  // The raw section has neither id nor mode, yet it passes, since the check works on the
  // normalized copy.
  EXPECT_TRUE(validateGatewayConfig(empty).ok());
  // This must look at the section as written. After normalization the id is "default", and every
  // empty section would appear to name a gateway.
  EXPECT_FALSE(gatewaySectionConfigured(empty));
  EXPECT_TRUE(empty.ID.empty());  // the section itself is not changed
}

TEST(GatewayServiceGrantsTest, CountAndEachGrantNumbered) {
  std::vector<GatewayServiceGrant> grants;
  // Ports 1000 to 1063 keep the 64 grants distinct, so the duplicate rule stays quiet and the list
  // sits exactly at the limit.
  for (int i = 0; i < 64; ++i) grants.push_back({"192.168.1.10", "tcp", 1000 + i});
  EXPECT_TRUE(gatewayServiceEndpoints(grants).ok());
  // Port 5000 is unused so far, which leaves the count of 65 as the only fault.
  grants.push_back({"192.168.1.10", "tcp", 5000});
  EXPECT_EQ(gatewayServiceEndpoints(grants).error().message(), "gateway accepts at most 64 service grants");

  struct Case {
    GatewayServiceGrant second;
    std::string want;
  };
  // The first grant is always valid, so the faulty one has index 1 and is reported as grant 2. A
  // duplicate means the same address, port and protocol together: UDP 53 repeated is refused,
  // while TCP 53 on the same address is accepted.
  const std::vector<Case> cases = {
      {{"192.168.1.11", "tcp", 0}, "gateway service grant 2 requires a port from 1 to 65535"},
      {{"192.168.1.11", "TCP", 80}, "gateway service grant 2 requires tcp or udp"},
      {{"127.0.0.1", "tcp", 80}, "gateway service grant 2 requires one unicast IP address"},
      {{"192.168.1.10", "udp", 53}, "gateway service grant 2 duplicates an earlier grant"},
      {{"192.168.1.10", "tcp", 53}, ""},
  };
  for (const Case& c : cases) {
    auto got = gatewayServiceEndpoints({{"192.168.1.10", "udp", 53}, c.second});
    EXPECT_EQ(got.ok() ? "" : got.error().message(), c.want) << c.second.Address;
  }
}

TEST(GatewaySpecTest, StartRules) {
  struct Case {
    const char* name;
    std::function<void(gatewaySpec&)> edit;
    std::string want;
  };
  // These rows cover what depends on the platform and the tunnel, beyond the section check. The
  // IPv6 tunnel address must be in canonical text: fd00:0:0:0:0:0:0:01 is the same address as
  // fd00::1, but only the short form passes.
  const std::vector<Case> cases = {
      {"linux nat", [](gatewaySpec&) {}, ""},
      {"disabled", [](gatewaySpec& s) { s.config.Enabled = false; }, "gateway is disabled"},
      {"unknown platform", [](gatewaySpec& s) { s.platform = "plan9"; }, "unsupported gateway platform"},
      {"services on linux", [](gatewaySpec& s) { s.config.Mode = "nat_services"; },
       "service-restricted gateways require macOS or Windows"},
      {"paired on linux", [](gatewaySpec& s) {
         s.config.Mode = "paired_services";
         s.config.Pairing = GatewayPairingConfig{5000, {}};
         s.config.ControlURL = "https://control.example/api";
       }, ""},
      {"pairing outside paired mode", [](gatewaySpec& s) { s.config.Pairing = GatewayPairingConfig{5000, {}}; },
       "gateway.pairing requires gateway.mode=paired_services"},
      {"paired without a port", [](gatewaySpec& s) {
         s.config.Mode = "paired_services";
         s.config.ControlURL = "https://control.example/api";
       }, "paired gateway requires a local listener port from 1 to 65535"},
      {"windows nat two sources", [](gatewaySpec& s) {
         // The second source overlaps nothing, so the refusal comes from the one-source rule of
         // NAT on Windows. The routed row below uses the same two sources and passes.
         s.platform = "windows";
         s.config.AllowedSources.push_back("10.9.0.0/24");
       }, "Windows WinNAT requires exactly one allowed_sources prefix"},
      {"windows routed two sources", [](gatewaySpec& s) {
         s.platform = "windows";
         s.config.Mode = "routed";
         s.config.AllowedSources.push_back("10.9.0.0/24");
       }, ""},
      {"same interfaces", [](gatewaySpec& s) { s.tun = "eth1"; }, "gateway requires distinct VPN and LAN interfaces"},
      {"bad vpn ip", [](gatewaySpec& s) { s.vpn_ip = "::1"; }, "invalid negotiated gateway VPN IP \"::1\""},
      {"leading zeros in v6", [](gatewaySpec& s) { s.vpn_ipv6 = "fd00:0:0:0:0:0:0:01"; },
       "invalid negotiated gateway IPv6 address"},
      {"canonical v6", [](gatewaySpec& s) { s.vpn_ipv6 = "fd00::1"; }, ""},
      {"v6 scope without v6 tunnel", [](gatewaySpec& s) {
         // Routed mode lets the IPv6 source through the section check; the start then fails
         // because the baseline tunnel has no IPv6 address.
         s.config.Mode = "routed";
         s.config.AllowedSources.push_back("fd10::/64");
       }, "gateway IPv6 scope fd10::/64 requires a negotiated IPv6 tunnel address"},
      {"vpn ip inside lan", [](gatewaySpec& s) { s.vpn_ip = "192.168.50.7"; },
       "VPN IP overlaps published LAN 192.168.50.0/24"},
  };
  for (const Case& c : cases) {
    gatewaySpec spec{normalizedGatewayConfig(Enabled()), "linux", "ppp0", "10.8.0.2", ""};
    c.edit(spec);
    Error err = validateGatewaySpec(spec);
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want) << c.name;
  }
}

TEST(GatewayProbeTargetTest, LiteralCanonicalInside) {
  struct Case {
    const char* cidr;
    const char* target;
    bool ok;
  };
  // Spelling counts as well as value. Port 080 and address fd00:1:0::5 are refused because they
  // are not canonical, although they stand for port 80 and fd00:1::5. IPv6 targets need brackets
  // to separate the port. The last row has a good target but a CIDR with host bits set, so the
  // CIDR is checked too.
  const std::vector<Case> cases = {
      {"192.168.1.0/24", "192.168.1.5:443", true},
      {"192.168.1.0/24", "192.168.1.5:0", false},
      {"192.168.1.0/24", "192.168.1.5:65536", false},
      {"192.168.1.0/24", "192.168.1.5:080", false},
      {"192.168.1.0/24", "host.lan:80", false},
      {"192.168.1.0/24", "192.168.2.5:80", false},
      {"fd00:1::/64", "[fd00:1::5]:22", true},
      {"fd00:1::/64", "[fd00:1:0::5]:22", false},
      {"fd00:1::/64", "fd00:1::5:22", false},
      {"192.168.1.1/24", "192.168.1.5:443", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validateGatewayProbeTarget(c.cidr, c.target).ok(), c.ok) << c.target;
  }
}

TEST(GatewayReportEndpointTest, SecureBaseURLs) {
  struct Case {
    const char* url;
    std::string want;  // the endpoint, or the error text
  };
  const std::vector<Case> cases = {
      {"https://control.example", "https://control.example/api/v1/devices/gateway-routes"},
      {"https://control.example/base/", "https://control.example/base/api/v1/devices/gateway-routes"},
      {"HTTPS://control.example:8443/x", "https://control.example:8443/x/api/v1/devices/gateway-routes"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000/api/v1/devices/gateway-routes"},
      {"http://[::1]:9000", "http://[::1]:9000/api/v1/devices/gateway-routes"},
      {"http://control.example", "unencrypted HTTP enrollment is allowed only for localhost or a literal loopback address"},
      {"ftp://control.example", "control-url requires HTTPS (HTTP is allowed only on loopback)"},
      {"https://user@control.example", "control-url must be an HTTP(S) base URL without user information, query or fragment"},
      {"https://control.example/?", "control-url must be an HTTP(S) base URL without user information, query or fragment"},
      {"https://control.example/#f", "control-url must be an HTTP(S) base URL without user information, query or fragment"},
      {"https:control.example", "control-url must be an HTTP(S) base URL without user information, query or fragment"},
  };
  for (const Case& c : cases) {
    auto got = gatewayReportEndpoint(c.url);
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.url;
  }
}

TEST(GatewayIdentityTest, RegisteredDeviceRule) {
  Config config;
  config.DeviceID = "0123456789abcdef0123456789abcdef";
  config.AccountID = "acct-1";
  // The username must be "device_" followed by exactly the DeviceID above, so the two values have
  // to be changed together.
  config.Username = "device_0123456789abcdef0123456789abcdef";
  config.Password = "secret";
  config.VerifyCert = true;
  EXPECT_TRUE(validateGatewayIdentity(&config).ok());
  EXPECT_EQ(validateGatewayIdentity(nullptr).message(), "registered client configuration is required");
  // One text covers all the identity faults below, so a caller cannot tell from it which field was
  // wrong.
  const std::string unregistered =
      "gateway reports require a registered device ID, account ID and matching device credentials";
  const std::vector<std::function<void(Config&)>> edits = {
      [](Config& c) { c.DeviceID = "0123456789ABCDEF0123456789abcdef"; },
      [](Config& c) { c.AccountID = " acct"; },
      [](Config& c) { c.AccountID = "ac\x01ct"; },
      [](Config& c) { c.AccountID = std::string(129, 'a'); },
      [](Config& c) { c.Username = "device_other"; },
      [](Config& c) { c.Password.clear(); },
  };
  for (const auto& edit : edits) {
    // Each edit works on its own copy; otherwise the first fault would carry over and make every
    // later row fail for the wrong reason.
    Config copy = config;
    edit(copy);
    EXPECT_EQ(validateGatewayIdentity(&copy).message(), unregistered);
  }
  // Changes the shared config itself, so it has to come after the loop that copies it. The
  // identity is still valid here, which is why the certificate message appears.
  config.VerifyCert = false;
  EXPECT_EQ(validateGatewayIdentity(&config).message(), "gateway reports require verify_cert=true");
}

TEST(GatewayInterfaceNameTest, Pattern) {
  EXPECT_TRUE(gatewayInterfaceNameValid("eth0"));
  EXPECT_TRUE(gatewayInterfaceNameValid("Ethernet 2 (LAN)"));
  // The two bytes are the UTF-8 form of one accented letter, which is accepted as a letter beyond
  // ASCII.
  EXPECT_TRUE(gatewayInterfaceNameValid("Ethernet\xC3\xA9"));
  // One leading character plus the 255 that may follow gives 256, the longest name allowed.
  EXPECT_TRUE(gatewayInterfaceNameValid(std::string(256, 'a')));
  EXPECT_FALSE(gatewayInterfaceNameValid(std::string(257, 'a')));
  EXPECT_FALSE(gatewayInterfaceNameValid(""));
  // A space is allowed inside a name but not as its first character.
  EXPECT_FALSE(gatewayInterfaceNameValid(" eth0"));
  EXPECT_FALSE(gatewayInterfaceNameValid("eth0;rm"));
  // The whole string has to match, so even a single trailing newline is refused.
  EXPECT_FALSE(gatewayInterfaceNameValid("eth0\n"));
  EXPECT_FALSE(gatewayInterfaceNameValid("eth\"0"));
}

}  // namespace
}  // namespace velora
