// The set-up's refusals and the adapter slot; the working set-up with a real adapter is
// covered end to end by tunnel_e2e_test.
#include "desktop/tunnel/session/session_network.h"

#include <gtest/gtest.h>

#include "desktop/tunnel/io_errors.h"

namespace velora {
namespace {

class StaticPpp : public PppLink {
 public:
  void Prepare(const PppStartParams&) override {}
  Error StartNegotiation(const Ctx&) override { return Error(); }
  Error HandleFrame(const SstpConnSession&, std::span<const uint8_t>) override { return Error(); }
  void Stop() override { stopped = true; }
  bool Stopped() const override { return stopped; }
  PppAddresses Addresses() const override { return {"10.0.0.2", "10.0.0.1", {"10.0.0.53"}, "", 0}; }
  bool stopped = false;
};

TEST(SessionNetworkTest, SetupWithoutALiveConnectionChangesNothing) {
  auto config = std::make_shared<Config>(DefaultConfig());
  config->DNS = {"9.9.9.9"};
  const std::string local_ip = config->LocalIP;
  auto adapter = std::make_shared<SessionAdapter>();
  SessionNetwork network(config, adapter, nullptr);
  StaticPpp ppp;
  for (bool stopped : {false, true}) {
    ppp.stopped = stopped;
    Error err = network.SetupNetworkConfiguration(ppp);  // no client attached: never connected
    EXPECT_TRUE(err.Is(kErrConnClosing)) << err.message();
    EXPECT_EQ(adapter->Current(), nullptr);
    EXPECT_EQ(config->DNS, std::vector<std::string>{"9.9.9.9"});
    EXPECT_EQ(config->LocalIP, local_ip);
    EXPECT_FALSE(network.networkConfigured());
  }
  EXPECT_TRUE(network.RestoreNetworkAfterDisconnect().ok());  // nothing to take back
}

TEST(SessionNetworkTest, SetupMTU) {
  EXPECT_EQ(SessionNetwork::SetupMTU(0), 1400);
  EXPECT_EQ(SessionNetwork::SetupMTU(-5), 1400);
  EXPECT_EQ(SessionNetwork::SetupMTU(1280), 1280);
}

TEST(SessionAdapterTest, ReceivedPacketsWithoutAnAdapterAreDroppedWithTheReason) {
  SessionAdapter slot;
  const std::vector<uint8_t> packet(20, 0x45);
  EXPECT_EQ(slot.Write(packet).status, AdapterWriteResult::Status::kNoAdapter);
  slot.BeginSetup();
  EXPECT_EQ(slot.Write(packet).status, AdapterWriteResult::Status::kAdapterSettingUp);
  EXPECT_EQ(slot.Take(), nullptr);  // ends the set-up mark
  EXPECT_EQ(slot.Write(packet).status, AdapterWriteResult::Status::kNoAdapter);
}

}  // namespace
}  // namespace velora
