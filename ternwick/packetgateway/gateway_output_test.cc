// The stack's output toward the client, as the gateway hands it to the session's queue.
#include "ternwick/packetgateway/gateway.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "ternwick/packetgateway/ip_packet.h"
#include "ternwick/packetgateway/packet_builder_test_util.h"
#include "ternwick/packetgateway/silent_target_test_util.h"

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


// A target that sends one block once the test lets it, then waits for the end; it notes
// the thread that read the block (the flow's pump toward the client).
class oneBlockConn : public testing::SilentTarget {
 public:
  oneBlockConn() : SilentTarget(Target{kOutputTarget, 443}) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_ || (go_ && !sent_); });
    if (closed_) return Error::New("closed");
    sent_ = true;
    reader_ = std::this_thread::get_id();
    const size_t n = std::min<size_t>(out.size(), 3000);
    std::fill_n(out.begin(), n, uint8_t(0x5A));
    return n;
  }
  void Go() {
    std::lock_guard lock(mu_);
    go_ = true;
    cv_.notify_all();
  }
  std::optional<std::thread::id> Reader() {
    std::lock_guard lock(mu_);
    if (!sent_) return std::nullopt;
    return reader_;
  }

 private:
  bool go_ = false, sent_ = false;
  std::thread::id reader_;
};

// The segments of a block that the target sends toward the client are handed to the
// output queue by the pump that wrote them into the stack, not by a wake-up of the
// gateway's output thread: the download path has one hop less.
TEST(GatewayOutputTest, TheWritingPumpPublishesTheSegmentsItSent) {
  struct Sent {
    std::thread::id thread;
    uint8_t flags;
    uint32_t seq;
    size_t payload;
  };
  struct Calls {
    std::mutex mu;
    std::vector<Sent> sent;
  };
  auto calls = std::make_shared<Calls>();
  auto target = std::make_shared<oneBlockConn>();
  Config c;
  c.ClientIP = kClient;
  c.MTU = 1500;
  c.DialContext = [target](const Ctx&, const std::string&, const std::string&) -> Result<std::shared_ptr<NativeConn>> {
    return std::shared_ptr<NativeConn>(target);
  };
  c.Output = [](OutputBatch) { return true; };
  c.OutputEach = [calls](std::span<OutputBatch> groups) {
    std::lock_guard lock(calls->mu);
    for (const OutputBatch& g : groups) {
      for (const std::vector<uint8_t>& p : g.Packets) {
        Result<parsedPacket> parsed = parseIP(p);
        if (!parsed.ok() || parsed->payload.size() < 20) continue;
        const std::span<const uint8_t> t = parsed->payload;
        calls->sent.push_back(Sent{std::this_thread::get_id(), t[13],
                                   uint32_t(t[4]) << 24 | uint32_t(t[5]) << 16 | uint32_t(t[6]) << 8 | t[7],
                                   t.size() - size_t(t[12] >> 4) * 4});
      }
    }
    return size_t{0};
  };
  Result<std::shared_ptr<Gateway>> made = New(Context::Background(), c, [](std::vector<uint8_t>) { return Error(); });
  ASSERT_TRUE(made.ok());
  std::shared_ptr<Gateway> gw = *made;
  auto sent = [&] {
    std::lock_guard lock(calls->mu);
    return calls->sent;
  };
  auto waitFor = [&](auto seen) {
    for (int i = 0; i < 500 && !seen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return seen();
  };
  const IPFields tcp{kClient, kOutputTarget, 6};
  std::vector<std::vector<uint8_t>> syn{IP(tcp, TCP(40200, 443, 0x02, 1000))};
  ASSERT_FALSE(gw->InjectBatch(std::vector<std::span<const uint8_t>>(syn.begin(), syn.end())));
  std::optional<uint32_t> iss;
  ASSERT_TRUE(waitFor([&] {
    for (const Sent& s : sent()) {
      if (s.flags == 0x12) iss = s.seq;
    }
    return iss.has_value();
  }));
  std::vector<std::vector<uint8_t>> ack{IP(tcp, TCP(40200, 443, 0x10, 1001, *iss + 1))};
  ASSERT_FALSE(gw->InjectBatch(std::vector<std::span<const uint8_t>>(ack.begin(), ack.end())));
  ASSERT_TRUE(waitFor([&] { return dynamic_cast<Inspector&>(*gw).Snapshot().TCPFlows == 1; }));
  target->Go();
  auto dataBytes = [&] {
    size_t n = 0;
    for (const Sent& s : sent()) n += s.payload;
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return dataBytes() >= 3000; }));
  gw->Close();
  const std::optional<std::thread::id> pump = target->Reader();
  ASSERT_TRUE(pump);
  // Only first sendings: a retransmission leaves from a timer, on the output thread.
  std::set<uint32_t> first;
  for (const Sent& s : sent()) {
    if (s.payload > 0 && first.insert(s.seq).second) {
      EXPECT_EQ(s.thread, *pump) << "a segment of the block published by another thread";
    }
  }
}

}  // namespace
}  // namespace velora::packetgateway
