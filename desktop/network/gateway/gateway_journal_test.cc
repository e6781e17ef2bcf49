/*
 * Sends states through the encoder and the decoder together. One test checks member order and
 * equality after a round trip; the other breaks a valid state with one edit per case and compares
 * the decoder's message.
 */
#include "desktop/network/gateway/gateway_journal.h"

#include <gtest/gtest.h>

#include <functional>

#include "desktop/network/gateway/gateway_test_state.h"

namespace velora {
namespace {

TEST(GatewayJournalTest, RoundTripInFixedOrder) {
  gatewayState s = gatewaytest::LinuxState({"10.8.0.0/24", "10.7.0.0/24"});
  s.routes = {{"10.8.0.0/24", "created"}, {"10.7.0.0/24", "pending"}};
  const std::string text = encodeGatewayState(s);
  EXPECT_LT(text.find("\"version\""), text.find("\"owner\""));
  EXPECT_LT(text.find("\"spec\""), text.find("\"recorded_phase\""));
  EXPECT_LT(text.find("\"10.7.0.0/24\": \"pending\""), text.find("\"10.8.0.0/24\": \"created\""));
  EXPECT_EQ(text.find("vpn_ipv6"), std::string::npos);
  auto back = decodeGatewayState(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
}

// Works because the encoder does not validate, so a broken state reaches the decoder's checks. An
// empty expected message means that the state must be accepted.
TEST(GatewayJournalTest, ReaderRefusals) {
  struct Case {
    const char* name;
    std::function<void(gatewayState&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"upper-case owner", [](gatewayState& s) { s.owner = "00FFFF0123456789"; },
       "unknown gateway journal version or ownership"},
      {"version 2 off windows", [](gatewayState& s) { s.version = 2; }, "unknown gateway journal version or ownership"},
      {"route for unknown source", [](gatewayState& s) { s.routes["10.1.0.0/16"] = "created"; },
       "invalid gateway route journal"},
      {"unknown route state", [](gatewayState& s) { s.routes["10.8.0.0/24"] = "gone"; }, "invalid gateway route journal"},
      {"routed with forwarding 1", [](gatewayState& s) { s.spec.config.Mode = "routed"; },
       "paired gateway journal cannot own forwarding"},
      {"forwarding value", [](gatewayState& s) { s.forwarding_before = "yes"; }, "invalid saved forwarding value"},
      {"changed without managing", [](gatewayState& s) {
         // With "0" saved, the missing ManageForwarding is the only part of the forwarding rule
         // left to fail.
         s.forwarding_before = "0";
         s.forwarding_changed = true;
       }, "invalid forwarding ownership in gateway journal"},
      {"changed and managed", [](gatewayState& s) {
         s.forwarding_before = "0";
         s.forwarding_changed = true;
         s.spec.config.ManageForwarding = true;
       }, ""},
      {"spec fails", [](gatewayState& s) { s.spec.tun = "eth1"; }, "gateway requires distinct VPN and LAN interfaces"},
  };
  for (const Case& c : cases) {
    // A fresh state for each case keeps the edits from adding up.
    gatewayState s = gatewaytest::LinuxState();
    c.edit(s);
    auto got = decodeGatewayState(encodeGatewayState(s));
    EXPECT_EQ(got.ok() ? "" : got.error().message(), c.want) << c.name;
  }
  // One byte over the limit. The expected message shows that the size is judged before the JSON,
  // which blanks alone would also fail.
  std::string huge(kGatewayJournalMaxBytes + 1, ' ');
  EXPECT_EQ(decodeGatewayState(huge).error().message(), "invalid gateway state file size");
  // A version given as text and a document that is no object both fail while decoding.
  EXPECT_FALSE(decodeGatewayState("{\"version\":\"1\"}").ok());
  EXPECT_FALSE(decodeGatewayState("[]").ok());
}

}  // namespace
}  // namespace velora
