/*
 * Checks which configurations checkConfig accepts and what it fills in. Both tests start from
 * Valid(), a minimal accepted Config. The table test changes one aspect per row and compares only
 * the verdict and the error, while the second test looks at the defaults and at the arguments
 * passed beside the Config.
 */
#include "ternwick/packetgateway/config.h"

#include <gtest/gtest.h>

#include "ternwick/packetgateway/errors.h"
#include "ternwick/packetgateway/packet_builder_test_util.h"

namespace velora::packetgateway {
namespace {

using testing::A;

// Sets only what has no default: a client address, an MTU and a dial function. Everything else
// stays unset, so a row that expects a refusal gets it from its own change.
Config Valid() {
  Config c;
  c.ClientIP = A("100.64.0.10");
  c.MTU = 1500;
  // checkConfig only tests that a dial function is present and does not call it, so one that
  // always refuses is enough.
  c.DialContext = [](const Ctx&, const std::string&, const std::string&) -> Result<std::shared_ptr<NativeConn>> {
    return kErrPacketRejected;
  };
  return c;
}

// Likewise only has to be set; no packet is emitted in these tests.
const EmitFunc kEmit = [](std::vector<uint8_t>) { return Error(); };

// Rows sit on both sides of a bound where they can, such as MTU 575 and 576 or 4087 and 4088, so
// that moving a limit by one makes a row fail.
TEST(ConfigTest, Bounds) {
  struct Case {
    const char* name;
    // Edits a fresh Valid() in place, which lets a row set several fields that matter only
    // together, such as a host budget and its child.
    std::function<void(Config&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"valid", [](Config&) {}, true},
      {"client unset", [](Config& c) { c.ClientIP = Address(); }, false},
      {"client loopback", [](Config& c) { c.ClientIP = A("127.0.0.2"); }, false},
      {"client v6", [](Config& c) { c.ClientIP = A("2001:db8::1"); }, false},
      {"client private", [](Config& c) { c.ClientIP = A("10.0.0.2"); }, true},
      {"no dial", [](Config& c) { c.DialContext = nullptr; }, false},
      {"mtu 575", [](Config& c) { c.MTU = 575; }, false},
      {"mtu 576", [](Config& c) { c.MTU = 576; }, true},
      {"mtu 4087", [](Config& c) { c.MTU = 4087; }, true},
      {"mtu 4088", [](Config& c) { c.MTU = 4088; }, false},
      {"both profiles", [](Config& c) { c.ResourceProfile = 1; c.TCPSendProfile = 2; }, false},
      {"resource 3", [](Config& c) { c.ResourceProfile = 3; }, false},
      {"congestion 2", [](Config& c) { c.CongestionProfile = 2; }, false},
      {"cubic", [](Config& c) { c.CongestionProfile = 1; }, true},
      {"feed without profile", [](Config& c) { c.TCPFeedBandwidthBitsPerSecond = 1; }, false},
      {"feed negative", [](Config& c) { c.TCPFeedBandwidthBitsPerSecond = -1; }, false},
      {"probe without feed", [](Config& c) { c.TCPSendPressureProbe = true; }, false},
      {"native 65535", [](Config& c) { c.NativeTCPReceiveBufferBytes = 65535; }, false},
      {"v6 pair", [](Config& c) { c.ClientIPv6 = A("2a00::2"); c.GatewayIPv6 = A("2a00::1"); }, true},
      {"v6 mtu 1279",
       [](Config& c) { c.ClientIPv6 = A("2a00::2"); c.GatewayIPv6 = A("2a00::1"); c.MTU = 1279; }, false},
      {"v6 half", [](Config& c) { c.ClientIPv6 = A("2a00::2"); }, false},
      {"v6 equal", [](Config& c) { c.ClientIPv6 = A("2a00::2"); c.GatewayIPv6 = A("2a00::2"); }, false},
      {"v6 mapped", [](Config& c) { c.ClientIPv6 = A("::ffff:1.2.3.4"); c.GatewayIPv6 = A("2a00::1"); }, false},
      {"v6 link-local", [](Config& c) { c.ClientIPv6 = A("fe80::2"); c.GatewayIPv6 = A("2a00::1"); }, false},
      {"limits over", [](Config& c) { c.Limits.TCPFlows = 257; }, false},
      {"target mtu 575", [](Config& c) { c.TargetMTU = 575; }, false},
      {"target mtu 65535", [](Config& c) { c.TargetMTU = 65535; }, true},
      {"gateway equals client", [](Config& c) { c.GatewayIP = c.ClientIP; }, false},
      {"gateway defaults into 0/8", [](Config& c) { c.ClientIP = A("1.0.0.0"); }, false},
      {"gateway given in 0/8", [](Config& c) { c.GatewayIP = A("0.1.2.3"); }, false},
      {"gateway multicast", [](Config& c) { c.GatewayIP = A("224.0.0.1"); }, false},
      {"budget over limit", [](Config& c) { c.Budget = Budget::NewRoot(16 * 1024 * 1024 + 1); }, false},
      {"budget at limit", [](Config& c) { c.Budget = Budget::NewRoot(16 * 1024 * 1024); }, true},
      {"budget zero", [](Config& c) { c.Budget = Budget::NewRoot(0); }, false},
      {"budget not below host",
       [](Config& c) { c.HostBudget = Budget::NewRoot(1 << 30); c.Budget = Budget::NewRoot(1 << 20); }, false},
      {"budget below host",
       [](Config& c) { c.HostBudget = Budget::NewRoot(1 << 30); c.Budget = Budget::NewChild(c.HostBudget, 1 << 20); },
       true},
      {"resource profile", [](Config& c) { c.ResourceProfile = 1; }, true},
      {"resource profile with feed", [](Config& c) { c.ResourceProfile = 2; c.TCPFeedBandwidthBitsPerSecond = 100'000'000; }, true},
      {"send profile 4", [](Config& c) { c.TCPSendProfile = 4; }, true},
      {"send profile 5", [](Config& c) { c.TCPSendProfile = 5; }, false},
      {"diagnostics", [](Config& c) { c.LocalDiagnostics = true; }, true},
      {"send-pressure probe",
       [](Config& c) { c.ResourceProfile = 1; c.TCPFeedBandwidthBitsPerSecond = 1000; c.TCPSendPressureProbe = true; },
       true},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so that no change carries over to the next.
    Config config = Valid();
    c.change(config);
    Result<Config> r = checkConfig(Context::Background(), config, kEmit);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
    // which row failed.
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      // Also covers the limits row, whose error comes from NormalizeResourceLimits and is passed
      // on unchanged.
      EXPECT_TRUE(r.error().Is(kErrPacketRejected)) << c.name;
    }
  }
}

TEST(ConfigTest, DefaultsAndContextAndEmit) {
  Result<Config> r = checkConfig(Context::Background(), Valid(), kEmit);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->GatewayIP, A("100.64.0.9"));
  EXPECT_EQ(r->TargetMTU, 1500u);
  // Unset limits with resource profile 0 normalize to the defaults.
  EXPECT_EQ(r->Limits, kDefaultLimits);
  ASSERT_TRUE(r->Policy);
  ASSERT_TRUE(r->Budget);
  EXPECT_EQ(r->Budget->limit(), kDefaultLimits.MemoryBytes);
  // Without a host budget the session gets a root of its own, charged to nothing else.
  EXPECT_EQ(r->Budget->parent(), nullptr);

  // With a host budget and no session budget, the new one must be a child of that very host
  // object, hence the pointer comparison.
  Config withHost = Valid();
  withHost.HostBudget = Budget::NewRoot(1 << 30);
  Result<Config> child = checkConfig(Context::Background(), withHost, kEmit);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(child->Budget->parent(), withHost.HostBudget.get());

  // The context is cancelled before the call, so an otherwise valid Config is refused at the first
  // check.
  Ctx ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  EXPECT_FALSE(checkConfig(ended, Valid(), kEmit).ok());
  // A null context is refused without being dereferenced, and a missing emit function is refused
  // like a missing dial function.
  EXPECT_FALSE(checkConfig(nullptr, Valid(), kEmit).ok());
  EXPECT_FALSE(checkConfig(Context::Background(), Valid(), nullptr).ok());
}

}  // namespace
}  // namespace velora::packetgateway
