// A stack in manual mode does its work only when polled, on the poller's thread and
// clock: a SYN is answered by a request that does not wait for the handshake, the ACK
// establishes the endpoint, and timers fire when the given time passes their deadline.
#include <gtest/gtest.h>

#include <thread>

#include "ternwick/netstack/forwarder.h"
#include "ternwick/netstack/stack.h"
#include "ternwick/netstack/tcp_endpoint.h"

namespace velora::netstack {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kISS = 5000;

struct ManualStack {
  std::shared_ptr<Stack> stack;
  std::shared_ptr<ChannelLink> link = std::make_shared<ChannelLink>(64, 1500);
  std::shared_ptr<Forwarder> forwarder;
  std::shared_ptr<Endpoint> ep;
  std::thread::id handler_thread;
  TupleKey client{Address::Parse("10.0.0.2"), 4000, Address::Parse("198.18.0.1"), 80};

  ManualStack() {
    StackOptions so;
    so.manual = true;
    so.test_iss = kISS;
    stack = Stack::New(so);
    EXPECT_FALSE(stack->CreateNIC(1, link));
    EXPECT_FALSE(stack->SetPromiscuousMode(1, true));
    EXPECT_FALSE(stack->SetSpoofing(1, true));
    stack->SetRouteTable({{Address::Parse("0.0.0.0"), 0, 1}});
    forwarder = Forwarder::New(
        stack, 65536, 4,
        [this](std::shared_ptr<Forwarder::Request> req) {
          handler_thread = std::this_thread::get_id();
          auto r = req->StartEndpoint();
          req->Complete(!r.ok());
          if (r.ok()) ep = *r;
        },
        nullptr, Forwarder::HandlerThread::kCaller);
  }
  ~ManualStack() {
    stack->Close();
    stack->Wait();
    link->Close();
  }
  void Inject(uint8_t flags, Seq seq, Seq ack, std::span<const uint8_t> payload = {}) {
    OutSegment s{seq, ack, flags, 65535, {}, payload};
    link->InjectInbound(kProtocolIPv4, BuildSegment(client, s));
  }
  std::vector<Segment> Sent(std::vector<Packet>& keep) {
    keep.clear();
    link->TakeOutbound(keep, SIZE_MAX);
    std::vector<Segment> out;
    for (const Packet& p : keep) {
      auto ip = ReadIP(p);
      if (auto seg = ip ? ParseSegment(*ip) : std::nullopt) out.push_back(*seg);
    }
    return out;
  }
};

TEST(ManualStack, WorksOnlyWhenPolledOnThePollersThreadAndClock) {
  ManualStack m;
  std::vector<Packet> keep;
  auto now = std::chrono::steady_clock::now();
  m.Inject(kSYN, 100, 0);
  std::this_thread::sleep_for(50ms);  // nothing runs the stack meanwhile
  EXPECT_TRUE(m.Sent(keep).empty());
  EXPECT_FALSE(m.ep);

  m.stack->Poll(now);
  ASSERT_TRUE(m.ep);
  EXPECT_EQ(m.handler_thread, std::this_thread::get_id());
  EXPECT_EQ(m.ep->State(), TCPState::kSynRecv);
  auto synack = m.Sent(keep);
  ASSERT_EQ(synack.size(), 1u);
  EXPECT_EQ(synack[0].flags, kSYN | kACK);
  EXPECT_EQ(synack[0].seq, kISS);

  // The SYN-ACK goes again once the poller's clock passes the retransmission timeout.
  m.stack->Poll(now + 10ms);
  EXPECT_TRUE(m.Sent(keep).empty());
  m.stack->Poll(now + 5s);
  auto again = m.Sent(keep);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].flags, kSYN | kACK);

  m.Inject(kACK, 101, kISS + 1);
  m.stack->Poll(now + 5s);
  EXPECT_EQ(m.ep->State(), TCPState::kEstablished);
  const uint8_t hello[] = {'h', 'i'};
  m.Inject(kACK | kPSH, 101, kISS + 1, hello);
  m.stack->Poll(now + 5s);
  m.ep->SetReadDeadline(Stack::TimePoint(1ns));  // in the past: the read does not wait
  uint8_t buf[8];
  auto n = m.ep->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
}

}  // namespace
}  // namespace velora::netstack
