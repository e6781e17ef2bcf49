/*
 * Checks the pairing parsers and validators with tables of inputs and exact error messages, where
 * an empty message means acceptance. The validator tests start from a valid configuration and
 * mostly change one thing per case, so the expected message points to the rule that refused it.
 * Because whole messages are compared, a reworded error or a changed order of checks fails here
 * too.
 */
#include "desktop/foundation/lan_pair_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/foundation/config_section_checks.h"

namespace velora {
namespace {

// The public key of the Ed25519 test vector 1, in its text form.
const std::string kKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// A second valid key, needed because a list that repeats kKey is refused as a duplicate.
const std::string kKey2 = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";

// Maps success to an empty string, so accepted and refused cases share one column of expected
// text.
std::string Message(const Error& err) { return err ? err.message() : ""; }

TEST(LANPairConfig, PublicKeyTextTable) {
  const char* kRefused = "pairing requires a standard base64 Ed25519 public key";
  struct Case {
    std::string text;
    const char* error;
  };
  std::string url_safe = kKey;
  // kKey contains a '/', so the replacement really changes the text, and '_' belongs to the
  // URL-safe alphabet only.
  std::replace(url_safe.begin(), url_safe.end(), '/', '_');
  std::string stray_bits = kKey;
  // 43 characters carry 258 bits for a 256-bit key, so the lowest two bits of the character at
  // index 42 are unused. 'o' is 40 and 'p' is 41 in base64, so the 32 key bytes stay the same and
  // only the comparison with the re-encoded text can refuse it.
  stray_bits[42] = 'p';  // 'o' + 1: the last two bits of the final group are set
  const std::vector<Case> cases = {
      {kKey, ""},
      {kKey.substr(0, 43), kRefused},
      {kKey + "\n", kRefused},
      {url_safe, kRefused},
      {stray_bits, kRefused},
      {std::string(43, 'A') + "=", kRefused},  // 32 zero bytes
      {"7P///////////////////////////////////////38=", kRefused},  // small order
  };
  for (const Case& c : cases) EXPECT_EQ(Message(parseLANPairPublicKey(c.text).ok() ? Error() : parseLANPairPublicKey(c.text).error()), c.error) << c.text;
  Result<lanpair::PublicKey> key = parseLANPairPublicKey(kKey);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(formatLANPairPublicKey(*key), kKey);
}

TEST(LANPairConfig, EndpointTable) {
  const char* kRefused = "pairing requires a canonical unicast IP address and port";
  struct Case {
    const char* text;
    const char* error;
  };
  // Besides unsuitable addresses, the table has other spellings of acceptable ones, such as a
  // leading zero, capital hex digits or an uncompressed zero group, which must be refused although
  // they name a usable endpoint.
  const std::vector<Case> cases = {
      {"192.168.1.10:5000", ""},
      {"[fd00::5]:443", ""},
      {"192.168.1.10:0", kRefused},
      {"[fe80::1%eth0]:80", kRefused},
      {"[fd00::1%eth0]:80", kRefused},
      {"[::ffff:192.0.2.1]:80", kRefused},
      {"192.168.01.10:80", kRefused},
      {"192.168.1.10:080", kRefused},
      {"127.0.0.1:80", kRefused},
      {"169.254.1.1:80", kRefused},
      {"[fe80::1]:80", kRefused},
      {"[4000::1]:80", kRefused},
      {"[FD00::5]:443", kRefused},
      {"[fd00:0::5]:443", kRefused},
      {"fd00::5:443", kRefused},
      {"192.168.1.10", kRefused},
      {"192.168.1.10:65536", kRefused},
  };
  for (const Case& c : cases) {
    Result<LANPairEndpoint> endpoint = parseLANPairEndpoint(c.text);
    EXPECT_EQ(endpoint.ok() ? "" : endpoint.error().message(), c.error) << c.text;
  }
}

// Gives an enabled gateway that passes with any list of up to 64 distinct valid keys, including an
// empty one.
GatewayConfig Paired(std::vector<std::string> keys) {
  GatewayConfig g;
  g.Enabled = true;
  g.Mode = "paired_services";
  g.ControlURL = "https://control.example/";
  g.Pairing = GatewayPairingConfig{5000, std::move(keys)};
  return g;
}

TEST(LANPairConfig, PairingTable) {
  struct Case {
    const char* name;
    GatewayConfig gateway;
    const char* error;
  };
  GatewayConfig no_port = Paired({kKey});
  no_port.Pairing->Port = 0;
  // The empty key list is valid in itself, so the refusal comes from the missing pairing settings
  // alone.
  GatewayConfig absent = Paired({});
  absent.Pairing.reset();
  GatewayConfig forwarding = Paired({kKey});
  forwarding.ManageForwarding = true;
  GatewayConfig no_control = Paired({kKey});
  no_control.ControlURL.clear();
  // Pairing stays set while the mode changes, which is what the first rule of validatePairing
  // refuses; nat_plain covers the same branch without pairing.
  GatewayConfig other_mode = Paired({});
  other_mode.Mode = "nat_services";
  GatewayConfig nat_plain;
  nat_plain.Mode = "nat";
  // The 65 keys are all the same, so that row also shows that the count is checked before
  // duplicates.
  const std::vector<Case> cases = {
      {"valid", Paired({kKey, kKey2}), ""},
      {"empty key list", Paired({}), ""},
      {"port 0", no_port, "paired gateway requires a local listener port from 1 to 65535"},
      {"absent", absent, "paired gateway requires a local listener port from 1 to 65535"},
      {"forwarding", forwarding, "paired gateway requires manage_forwarding=false"},
      {"no control url", no_control, "paired gateway requires a managed gateway control_url"},
      {"65 keys", Paired(std::vector<std::string>(65, kKey)), "paired gateway supports up to 64 visitor public keys"},
      {"bad key", Paired({kKey, "x"}), "visitor public key 2: pairing requires a standard base64 Ed25519 public key"},
      {"duplicate", Paired({kKey, kKey}), "visitor public key 2 duplicates an earlier key"},
      {"pairing in other mode", other_mode, "gateway.pairing requires gateway.mode=paired_services"},
      {"other mode without pairing", nat_plain, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Message(validatePairing(c.gateway)), c.error) << c.name;
}

TEST(LANPairConfig, VisitorTable) {
  // Returns a fresh valid section on each call, so one case's change cannot reach the next. Its
  // two forwards share port 8080 under different protocols, and changing the second to tcp is
  // enough to cause a clash.
  auto visitor = [] {
    LANPairVisitorConfig v;
    v.Enabled = true;
    v.GatewayEndpoint = "10.8.0.2:5000";
    v.GatewayPublicKey = kKey;
    v.Forwards = {{"tcp", 8080, "192.168.1.10:80"}, {"udp", 8080, "192.168.1.10:53"}};
    return v;
  };
  struct Case {
    const char* name;
    std::function<void(LANPairVisitorConfig&)> change;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"valid, tcp and udp share a port", [](LANPairVisitorConfig&) {}, ""},
      {"disabled with nonsense", [](LANPairVisitorConfig& v) { v = LANPairVisitorConfig{}; v.GatewayEndpoint = "x"; }, ""},
      {"endpoint", [](LANPairVisitorConfig& v) { v.GatewayEndpoint = "10.8.0.2"; },
       "gateway_endpoint: pairing requires a canonical unicast IP address and port"},
      {"key", [](LANPairVisitorConfig& v) { v.GatewayPublicKey = ""; },
       "gateway_public_key: pairing requires a standard base64 Ed25519 public key"},
      {"no forwards", [](LANPairVisitorConfig& v) { v.Forwards.clear(); }, "paired visitor requires 1 to 64 local forwards"},
      {"65 forwards", [](LANPairVisitorConfig& v) { v.Forwards.assign(65, v.Forwards[0]); },
       "paired visitor requires 1 to 64 local forwards"},
      {"capital TCP", [](LANPairVisitorConfig& v) { v.Forwards[1].Protocol = "TCP"; },
       "local forward 2 requires tcp or udp and a local port from 1 to 65535"},
      {"port 0", [](LANPairVisitorConfig& v) { v.Forwards[0].LocalPort = 0; },
       "local forward 1 requires tcp or udp and a local port from 1 to 65535"},
      {"target", [](LANPairVisitorConfig& v) { v.Forwards[1].Target = "127.0.0.1:53"; },
       "local forward 2 target: pairing requires a canonical unicast IP address and port"},
      {"two tcp on one port", [](LANPairVisitorConfig& v) { v.Forwards[1].Protocol = "tcp"; },
       "local forward 2 duplicates an earlier protocol and local port"},
  };
  for (const Case& c : cases) {
    LANPairVisitorConfig v = visitor();
    c.change(v);
    EXPECT_EQ(Message(validateLANPairVisitorConfig(v)), c.error) << c.name;
    // The section check must give the same message as the direct validator, with no prefix added.
    EXPECT_EQ(Message(validateLANPairVisitorSection(v)), c.error) << c.name;
  }
  // An absent section is accepted, just like a disabled one.
  EXPECT_EQ(Message(validateLANPairVisitorSection(std::nullopt)), "");
}

}  // namespace
}  // namespace velora
