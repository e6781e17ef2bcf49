// A stack test that shows a lost wake-up: two endpoints share one link of capacity 8; A fills it
// exactly (nothing dropped), then B writes 100 bytes and finds no room. As the reader drains A's
// segments, B must be woken and send its segment. Build it like the stack's own tests (gtest, linked
// with the stack and the forwarder); on the tree of 2026-12-17 it fails 3 of 3 runs: 0 segments from B.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <thread>

#include "ternwick/netstack/errors.h"
#include "ternwick/netstack/forwarder.h"
#include "ternwick/netstack/stack.h"
#include "ternwick/netstack/tcp_endpoint.h"

namespace velora::netstack {
namespace {

using namespace std::chrono_literals;

const Address kClient = Address::Parse("10.0.0.2");
const Address kTarget = Address::Parse("198.18.0.1");

struct Out {
  Packet raw;
  std::optional<Segment> seg;  // nullopt when the stack's packet does not even parse
  size_t ip_total_field = 0;
};

class LostWakeUp : public ::testing::Test {
 protected:
  void Build(size_t link_capacity = 4096, std::string cc = "reno",
             std::chrono::nanoseconds time_wait = std::chrono::seconds(60)) {
    StackOptions so;
    so.time_wait = time_wait;
    stack_ = Stack::New(so);
    link_ = std::make_shared<ChannelLink>(link_capacity, 1500);
    ASSERT_FALSE(stack_->SetTCPReceiveBufferRange({4096, 131072, 4 << 20}));
    ASSERT_FALSE(stack_->SetTCPCongestionControl(cc));
    ASSERT_FALSE(stack_->CreateNIC(1, link_));
    ASSERT_FALSE(stack_->SetPromiscuousMode(1, true));
    ASSERT_FALSE(stack_->SetSpoofing(1, true));
    stack_->SetRouteTable({{Address::Parse("0.0.0.0"), 0, 1}});
    auto handler = [this](std::shared_ptr<Forwarder::Request> r) {
      std::lock_guard l(mu_);
      requests_.push_back(std::move(r));
      cv_.notify_all();
    };
    forwarder_ = Forwarder::New(stack_, 131072, 64, handler);
  }
  void TearDown() override {
    {
      std::lock_guard l(mu_);
      requests_.clear();
    }
    if (stack_) {
      stack_->Close();
      stack_->Wait();
    }
  }
  void Inject(uint16_t port, uint8_t flags, Seq seq, Seq ack, const TCPOptions& opts = {},
              std::span<const uint8_t> payload = {}, uint16_t window = 65535) {
    TupleKey from{kClient, port, kTarget, 80};
    OutSegment s{seq, ack, flags, window, opts, payload};
    link_->InjectInbound(kProtocolIPv4, BuildSegment(from, s));
  }
  std::optional<Out> Next(std::chrono::milliseconds wait = 2000ms) {
    auto ctx = Context::WithTimeout(Context::Background(), wait);
    auto p = link_->ReadOutbound(ctx);
    if (!p) return std::nullopt;
    Out o;
    o.raw = std::move(*p);
    o.ip_total_field = (size_t(o.raw[2]) << 8) | o.raw[3];
    if (auto ip = ReadIP(o.raw)) o.seg = ParseSegment(*ip);
    return o;
  }
  // Handshake for `port`; returns the endpoint and the stack's ISS.
  std::pair<std::shared_ptr<Endpoint>, Seq> Establish(uint16_t port, Seq irs, const TCPOptions& syn,
                                                      uint16_t window = 65535) {
    size_t before;
    {
      std::lock_guard l(mu_);
      before = requests_.size();
    }
    Inject(port, kSYN, irs, 0, syn, {}, window);
    std::shared_ptr<Forwarder::Request> req;
    {
      std::unique_lock l(mu_);
      if (!cv_.wait_for(l, 5s, [&] { return requests_.size() > before; })) return {nullptr, 0};
      req = requests_.back();
    }
    std::shared_ptr<Endpoint> ep;
    std::thread create([&] {
      auto r = req->CreateEndpoint();
      req->Complete(!r.ok());
      if (r.ok()) ep = *r;
    });
    auto synack = Next();
    if (!synack || !synack->seg) {
      create.join();
      return {nullptr, 0};
    }
    const Seq iss = synack->seg->seq;
    TCPOptions ack_opts;
    if (syn.has_ts) {
      ack_opts.has_ts = true;
      ack_opts.tsval = syn.tsval + 1;
      ack_opts.tsecr = synack->seg->opts.tsval;
    }
    Inject(port, kACK, irs + 1, iss + 1, ack_opts, {}, window);
    create.join();
    return {ep, iss};
  }
  void Drain() {
    while (Next(100ms)) {
    }
  }

  std::shared_ptr<Stack> stack_;
  std::shared_ptr<ChannelLink> link_;
  std::shared_ptr<Forwarder> forwarder_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Forwarder::Request>> requests_;
};

TCPOptions Syn(uint16_t mss, int wscale, bool sack, bool ts) {
  TCPOptions o;
  o.mss = mss;
  o.wscale = wscale;
  o.sack_permitted = sack;
  o.has_ts = ts;
  o.tsval = ts ? 1000 : 0;
  return o;
}

TEST_F(LostWakeUp, LinkFullWithoutDropLosesTheWakeUp) {
  Build(8);
  auto [a, iss_a] = Establish(7005, 99, Syn(1000, -1, false, false));
  auto [b, iss_b] = Establish(7006, 99, Syn(1000, -1, false, false));
  ASSERT_TRUE(a && b);
  Drain();
  ASSERT_TRUE(a->Write(std::vector<uint8_t>(8 * 1000, 1)).ok());  // 8 segments: the queue is full
  ASSERT_EQ(link_->QueueLength(), 8u);
  ASSERT_EQ(link_->Dropped(), 0u);
  ASSERT_TRUE(b->Write(std::vector<uint8_t>(100, 2)).ok());  // B finds no room
  // In a segment the stack sent, the client's port is the destination (local_port). The
  // count stops at B's first segment: its retransmissions (nobody acknowledges it) are
  // no wake-ups.
  int from_b = 0;
  for (auto o = Next(100ms); o && from_b == 0; o = Next(3000ms)) {
    if (o->seg && o->seg->key.local_port == 7006 && !o->seg->payload.empty()) ++from_b;
  }
  std::printf("segments from B within 3 s after the queue drained: %d (B send queue %lld bytes)\n", from_b,
              (long long)b->SendQueueSize());
  EXPECT_EQ(from_b, 1);
}

// A bulk sender whose data the reader acknowledges as it drains would take every slot
// the reader frees, each time it is woken and on every ACK, while a second endpoint
// found no room: the waiters take turns instead, so B's segment goes out within A's
// next turn or two, not after all of A's data.
TEST_F(LostWakeUp, WaitingEndpointsTakeTurnsWithABulkSender) {
  Build(8);
  auto [a, iss_a] = Establish(7007, 99, Syn(1000, -1, false, false));
  auto [b, iss_b] = Establish(7008, 99, Syn(1000, -1, false, false));
  ASSERT_TRUE(a && b);
  Drain();
  ASSERT_TRUE(a->Write(std::vector<uint8_t>(100 * 1000, 1)).ok());
  ASSERT_EQ(link_->QueueLength(), 8u);
  ASSERT_TRUE(b->Write(std::vector<uint8_t>(100, 2)).ok());
  int a_before_b = 0;
  bool b_sent = false;
  for (auto o = Next(); o && !b_sent; o = Next()) {
    if (!o->seg || o->seg->payload.empty()) continue;
    if (o->seg->key.local_port == 7008) {
      b_sent = true;
    } else {
      ++a_before_b;
      Inject(7007, kACK, 100, o->seg->seq + uint32_t(o->seg->payload.size()));
    }
  }
  ASSERT_TRUE(b_sent) << "B was never woken";
  EXPECT_LE(a_before_b, 8 + 2 * 4) << "A took the freed room while B waited";
}

}  // namespace
}  // namespace velora::netstack
