// The stack's output toward the client, as the gateway hands it to the session's queue.
#include "ternwick/packetgateway/gateway.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "ternwick/packetgateway/ip_packet.h"
#include "ternwick/packetgateway/packet_builder_test_util.h"

namespace velora::packetgateway {
namespace {

using testing::A;
using testing::IP;
using testing::IPFields;
using testing::kClient;
using testing::TCP;
const Address kOutputTarget = A("81.2.69.160");

// With OutputEach the stack's output leaves in calls that hold whole takes of it, each
// flow's packets in one group of their own; Output is not used for it, and every packet
// the call refuses counts as a rejected output.
TEST(GatewayOutputTest, StackOutputLeavesByFlowGroupsThroughOutputEach) {
  struct Calls {
    std::mutex mu;
    int single = 0;
    std::vector<std::vector<OutputBatch>> each;
  };
  auto calls = std::make_shared<Calls>();
  Config c;
  c.ClientIP = kClient;
  c.MTU = 1500;
  c.LocalDiagnostics = true;
  c.DialContext = [](const Ctx& ctx, const std::string&, const std::string&) -> Result<std::shared_ptr<NativeConn>> {
    ctx->Wait();  // the flows stay up, so their SYN-ACKs are the only answers
    return ctx->Err();
  };
  c.Output = [calls](OutputBatch) {
    std::lock_guard lock(calls->mu);
    calls->single++;
    return true;
  };
  c.OutputEach = [calls](std::span<OutputBatch> groups) {
    std::lock_guard lock(calls->mu);
    calls->each.emplace_back();
    size_t packets = 0;
    for (OutputBatch& g : groups) {
      packets += g.Packets.size();
      calls->each.back().push_back(OutputBatch{g.Flow, std::move(g.Packets), g.Datagram});
    }
    return packets;  // refuses everything
  };
  Result<std::shared_ptr<Gateway>> made = New(Context::Background(), c, [](std::vector<uint8_t>) { return Error(); });
  ASSERT_TRUE(made.ok());
  std::shared_ptr<Gateway> gw = *made;
  constexpr uint16_t kFlows = 5;
  std::vector<std::vector<uint8_t>> syns;
  for (uint16_t f = 0; f < kFlows; ++f) {
    syns.push_back(IP(IPFields{kClient, kOutputTarget, 6}, TCP(uint16_t(40100 + f), 443, 0x02, 1000)));
  }
  const std::vector<std::span<const uint8_t>> views(syns.begin(), syns.end());
  ASSERT_FALSE(gw->InjectBatch(views));
  auto seen = [&] {
    std::lock_guard lock(calls->mu);
    size_t n = 0;
    for (const auto& call : calls->each) {
      for (const OutputBatch& g : call) n += g.Packets.size();
    }
    return n;
  };
  for (int i = 0; i < 500 && seen() < kFlows; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const Snapshot snap = dynamic_cast<Inspector&>(*gw).Snapshot();
  gw->Close();
  std::lock_guard lock(calls->mu);
  EXPECT_EQ(calls->single, 0);
  std::set<uint16_t> ports;
  for (const auto& call : calls->each) {
    std::set<uint16_t> flowsOfCall;
    for (const OutputBatch& g : call) {
      EXPECT_TRUE(flowsOfCall.insert(g.Flow.ClientPort).second) << "one group per flow in a call";
      for (const std::vector<uint8_t>& p : g.Packets) {
        Result<parsedPacket> parsed = parseIP(p);
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed->payload[13], 0x12);
        EXPECT_EQ(parsed->payload[2] << 8 | parsed->payload[3], g.Flow.ClientPort) << "a packet in another flow's group";
        ports.insert(g.Flow.ClientPort);
      }
    }
  }
  EXPECT_EQ(ports.size(), size_t(kFlows));
  EXPECT_EQ(snap.LocalDiagnostics.Link.OutputRejectedBatches, uint64_t(kFlows));
}

}  // namespace
}  // namespace velora::packetgateway
