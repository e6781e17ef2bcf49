// A stack in manual mode does its work only when polled, on the poller's thread and
// clock: a SYN is answered by a request that does not wait for the handshake, the ACK
// establishes the endpoint, and timers fire when the given time passes their deadline.
#include <gtest/gtest.h>

#include <algorithm>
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
  std::shared_ptr<ChannelLink> link;
  std::shared_ptr<Forwarder> forwarder;
  std::shared_ptr<Endpoint> ep;                // the newest connection's
  std::vector<std::shared_ptr<Endpoint>> eps;  // every connection's, in order
  std::thread::id handler_thread;
  TupleKey client{Address::Parse("10.0.0.2"), 4000, Address::Parse("198.18.0.1"), 80};
  // Runs after each write the stack makes to the link, on the stack's thread.
  std::function<void()> after_write;

  explicit ManualStack(size_t link_slots = 64) : link(std::make_shared<ChannelLink>(link_slots, 1500)) {
    StackOptions so;
    so.manual = true;
    so.test_iss = kISS;
    stack = Stack::New(so);
    link->SetWriteObserver([this](size_t, size_t, bool, size_t) {
      if (after_write) after_write();
    });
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
          if (r.ok()) {
            ep = *r;
            eps.push_back(ep);
          }
        },
        nullptr, Forwarder::HandlerThread::kCaller);
  }
  ~ManualStack() {
    stack->Close();
    stack->Wait();
    link->Close();
  }
  void Inject(uint8_t flags, Seq seq, Seq ack, std::span<const uint8_t> payload = {}) {
    InjectFrom(client.local_port, flags, seq, ack, 65535, payload);
  }
  void InjectFrom(uint16_t port, uint8_t flags, Seq seq, Seq ack, uint16_t window,
                  std::span<const uint8_t> payload = {}) {
    TupleKey from = client;
    from.local_port = port;
    OutSegment s{seq, ack, flags, window, {}, payload};
    link->InjectInbound(kProtocolIPv4, BuildSegment(from, s));
  }
  // The client's handshake (SYN at 100, then its ACK), polled at `now`.
  void Establish(Stack::TimePoint now) {
    Inject(kSYN, 100, 0);
    stack->Poll(now);
    Inject(kACK, 101, kISS + 1);
    stack->Poll(now);
    ASSERT_TRUE(ep);
    ASSERT_EQ(ep->State(), TCPState::kEstablished);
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

// Room that a read frees while a round runs goes first to the endpoint that found the
// link full before, not to a sender whose acknowledgements that same round handles: the
// room opens to everybody only when the next round begins, serving the waiter first.
TEST(ManualStack, RoomFreedDuringARoundGoesFirstToTheEndpointThatWaited) {
  ManualStack m(8);
  std::vector<Packet> keep;
  const auto now = std::chrono::steady_clock::now();
  constexpr uint16_t kPortA = 4000, kPortB = 4001;
  for (uint16_t port : {kPortA, kPortB}) {
    m.InjectFrom(port, kSYN, 100, 0, 65535);
    m.stack->Poll(now);
    m.InjectFrom(port, kACK, 101, kISS + 1, 65535);
    m.stack->Poll(now);
  }
  ASSERT_EQ(m.eps.size(), 2u);
  const auto a = m.eps[0], b = m.eps[1];
  m.Sent(keep);
  // A's peer opens its window to 8 segments of the default size (536 bytes): A fills the
  // link exactly and is limited by the window, not by the link.
  m.InjectFrom(kPortA, kACK, 101, kISS + 1, 8 * 536);
  m.stack->Poll(now);
  ASSERT_TRUE(a->Write(std::vector<uint8_t>(20 * 536, 1)).ok());
  ASSERT_EQ(m.link->QueueLength(), 8u);
  ASSERT_TRUE(b->Write(std::vector<uint8_t>(100, 2)).ok());  // B finds no room and waits

  // In one round: a stray segment draws a reset, and while the stack writes it the reader
  // takes half the queue; then A's peer acknowledges two segments, which lets A send two.
  std::vector<Packet> early;
  m.after_write = [&] {
    m.after_write = nullptr;
    m.link->TakeOutbound(early, 4);
  };
  m.InjectFrom(5000, kACK, 1, 1, 65535);
  m.InjectFrom(kPortA, kACK, 101, kISS + 1 + 2 * 536, 8 * 536);
  m.stack->Poll(now);
  ASSERT_EQ(early.size(), 4u);
  m.stack->Poll(now);

  std::vector<uint16_t> senders;  // after the first eight segments of A
  for (const Segment& seg : m.Sent(keep)) {
    if (seg.payload.empty()) continue;
    const bool first_eight = seg.key.local_port == kPortA && seg.seq - (kISS + 1) < 8 * 536;
    if (!first_eight) senders.push_back(seg.key.local_port);
  }
  ASSERT_FALSE(senders.empty());
  EXPECT_EQ(senders.front(), kPortB) << "A took the room B waited for";
  EXPECT_EQ(std::count(senders.begin(), senders.end(), kPortB), 1);
}

// Segments of one connection that come together are handled in one go, but what follows
// a segment that closed the connection is a stray: the stack answers it with a reset,
// as it would in a later round, instead of the closed endpoint swallowing it.
TEST(ManualStack, SegmentsBehindAResetInTheSameRoundAreAnsweredAsStrays) {
  ManualStack m;
  std::vector<Packet> keep;
  const auto now = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(m.Establish(now));
  m.Sent(keep);

  const uint8_t data[] = {1, 2, 3};
  m.Inject(kACK | kPSH, 101, kISS + 1, data);
  m.Inject(kRST, 104, 0);
  m.Inject(kACK | kPSH, 104, kISS + 1, data);
  m.stack->Poll(now);
  EXPECT_EQ(m.ep->State(), TCPState::kError);  // reset by the peer
  std::vector<Segment> sent = m.Sent(keep);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().flags, kRST);
  EXPECT_EQ(sent.back().seq, kISS + 1);
}

// A round with more segments of one connection than one run takes: every byte arrives, in
// order, across the runs.
TEST(ManualStack, ARoundOfManySegmentsOfOneConnectionArrivesWholeAndInOrder) {
  ManualStack m;
  std::vector<Packet> keep;
  const auto now = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(m.Establish(now));
  constexpr int kSegments = 200;
  for (int i = 0; i < kSegments; ++i) {
    const uint8_t byte[] = {uint8_t(i)};
    m.Inject(kACK, Seq(101 + i), kISS + 1, byte);
  }
  m.stack->Poll(now);
  m.ep->SetReadDeadline(Stack::TimePoint(1ns));  // in the past: the read does not wait
  std::vector<uint8_t> got(2 * kSegments);
  auto n = m.ep->Read(got);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, size_t(kSegments));
  for (int i = 0; i < kSegments; ++i) ASSERT_EQ(got[size_t(i)], uint8_t(i)) << i;
}

}  // namespace
}  // namespace velora::netstack
