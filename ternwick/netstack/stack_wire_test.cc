// The stack on the wire, in process: hand-made client segments go in through the link,
// and what the stack answers is read back from the link's outbound queue.
#include <atomic>

#include "ternwick/netstack/errors.h"
#include "ternwick/netstack/wire_fixture_test_util.h"

namespace velora::netstack {
namespace {

using namespace std::chrono_literals;

using testing::SynOptions;
using testing::Wire;
const Address kClient = testing::kWireClient;
const Address kTarget = testing::kWireTarget;

TEST_F(Wire, HandshakeOptionsAndIdenticalSynAckRetransmission) {
  Build(int64_t(1) << 30);
  Inject(5000, kSYN, 100, 0, SynOptions(14));
  auto req = WaitRequest(1);
  ASSERT_TRUE(req);
  Inject(5000, kSYN, 100, 0, SynOptions(14));  // duplicate while the request is pending: ignored
  std::shared_ptr<Endpoint> ep;
  std::thread create([&] {
    auto r = req->CreateEndpoint();
    req->Complete(!r.ok());
    if (r.ok()) ep = *r;
  });
  auto synack = Next();
  ASSERT_TRUE(synack);
  const Segment& s = synack->second;
  EXPECT_TRUE(s.has(kSYN) && s.has(kACK));
  EXPECT_EQ(s.ack, 101u);
  EXPECT_EQ(s.opts.mss, 1460);
  EXPECT_EQ(s.opts.wscale, 14) << "window scale is capped at 14";
  EXPECT_TRUE(s.opts.sack_permitted);
  EXPECT_TRUE(s.opts.has_ts);
  EXPECT_EQ(s.opts.tsecr, 1000u);
  // The client's SYN is retransmitted: the answer is byte for byte the same SYN-ACK.
  Inject(5000, kSYN, 100, 0, SynOptions(14));
  auto again = Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, synack->first);
  TCPOptions ts;
  ts.has_ts = true;
  ts.tsval = 1001;
  ts.tsecr = s.opts.tsval;
  Inject(5000, kACK, 101, s.seq + 1, ts);
  create.join();
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->State(), TCPState::kEstablished);
  EXPECT_EQ(requests_.size(), 1u) << "one request per tuple";
  auto info = ep->Info();
  EXPECT_EQ(info.mss, 1460u - 12) << "timestamps take 12 bytes of every segment";
  EXPECT_EQ(info.state, TCPState::kEstablished);
  EXPECT_EQ(info.cwnd, 10u);
}

TEST_F(Wire, InFlightLimitAndResetsForUnknownTuples) {
  Build(4 << 20, 1);
  Inject(5001, kSYN, 1, 0, SynOptions(7));
  ASSERT_TRUE(WaitRequest(1));
  Inject(5002, kSYN, 1, 0, SynOptions(7));  // beyond the limit: dropped and counted
  Inject(5003, kACK, 7, 9);                 // no connection: answered with a reset
  auto rst = Next();
  ASSERT_TRUE(rst);
  EXPECT_TRUE(rst->second.has(kRST));
  EXPECT_EQ(rst->second.seq, 9u);
  EXPECT_EQ(stack_->Stats().forward_max_in_flight_drop, 1u);
  // Refusing the pending request answers its SYN with a reset and frees the slot.
  WaitRequest(1)->Complete(true);
  auto refused = Next();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->second.has(kRST) && refused->second.has(kACK));
  EXPECT_EQ(refused->second.ack, 2u);
  Inject(5002, kSYN, 1, 0, SynOptions(7));
  EXPECT_TRUE(WaitRequest(2));
}

// A reuse record whose minimum lies ahead of the generated ISN forces ISS = minimum + 1.
class FakeReuse : public ReuseRecord {
 public:
  explicit FakeReuse(Seq min) : min_(min) {}
  std::shared_ptr<Endpoint> OldEndpoint() const override { return nullptr; }
  Seq MinimumISS() const override { return min_; }
  bool Suspend() override { return true; }
  void Finish(bool success) override { finished = success ? 1 : -1; }
  std::atomic<int> finished{0};

 private:
  Seq min_;
};

TEST_F(Wire, ReuseMinimumISS) {
  Build();
  const TupleKey id{kTarget, 80, kClient, 6000};
  for (Seq offset : {Seq(0), Seq(1) << 30}) {
    // offset 0: the minimum equals a just generated ISN (the clock may not have moved).
    auto reuse = std::make_shared<FakeReuse>(stack_->GenerateISN(id) + offset);
    HandshakeParams p;
    p.id = id;
    p.irs = 500;
    p.syn_options = SynOptions(7);
    p.syn_window = 65535;
    p.reuse = reuse;
    auto ep = Endpoint::NewPassive(stack_, p);
    Error err = Error::New("not run");
    std::thread hs([&] { err = ep->RunHandshake(); });
    auto synack = Next();
    ASSERT_TRUE(synack);
    EXPECT_TRUE(SeqGT(synack->second.seq, reuse->MinimumISS()));
    if (offset) {
      EXPECT_EQ(synack->second.seq, reuse->MinimumISS() + 1);
    }
    Inject(6000, kACK, 501, synack->second.seq + 1);
    hs.join();
    EXPECT_FALSE(err);
    EXPECT_EQ(reuse->finished.load(), 1);
    ep->Abort();
    ASSERT_TRUE(Next());  // the abort's reset
  }
}

TEST_F(Wire, ZeroWindowProbeThenData) {
  Build();
  Inject(5100, kSYN, 10, 0, SynOptions(0));
  auto req = WaitRequest(1);
  ASSERT_TRUE(req);
  std::shared_ptr<Endpoint> ep;
  std::thread create([&] {
    auto r = req->CreateEndpoint();
    req->Complete(!r.ok());
    if (r.ok()) ep = *r;
  });
  auto synack = Next();
  ASSERT_TRUE(synack);
  const Seq iss = synack->second.seq;
  Inject(5100, kACK, 11, iss + 1, {}, {}, 0);  // the client's window is closed
  create.join();
  ASSERT_TRUE(ep);
  const std::vector<uint8_t> data(100, 7);
  ASSERT_TRUE(ep->Write(data).ok());
  auto probe = Next(5000ms);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->second.payload.empty()) << "nothing may be sent into a zero window";
  EXPECT_EQ(probe->second.seq, iss);  // SND.UNA - 1: the peer must answer with its window
  EXPECT_GE(ep->Stats().zero_window_probes, 1u);
  Inject(5100, kACK, 11, iss + 1, {}, {}, 1000);  // the window opens
  std::optional<std::pair<Packet, Segment>> seg;
  do {
    seg = Next();
  } while (seg && seg->second.payload.empty());
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->second.seq, iss + 1);
  EXPECT_EQ(seg->second.payload.size(), 100u);
}

TEST_F(Wire, LinkQueueDropsWhenFullAndCloseDiscards) {
  ChannelLink link(2, 1500);
  std::vector<Packet> pkts(3, Packet(20, 1));
  EXPECT_EQ(link.WritePackets(pkts), 2u);
  EXPECT_EQ(link.QueueLength(), 2u);
  EXPECT_EQ(link.Dropped(), 1u);
  EXPECT_FALSE(link.HasRoom());
  auto ctx = Context::WithTimeout(Context::Background(), 1s);
  EXPECT_TRUE(link.ReadOutbound(ctx).has_value());
  link.Close();
  EXPECT_EQ(link.QueueLength(), 0u);
  EXPECT_FALSE(link.ReadOutbound(ctx).has_value());
  // A reader blocked on an empty queue returns when its context ends.
  ChannelLink idle(2, 1500);
  auto short_ctx = Context::WithTimeout(Context::Background(), 50ms);
  EXPECT_FALSE(idle.ReadOutbound(short_ctx).has_value());
}

// A batch read takes what is queued, in order and at most `max`, and frees room for a
// waiting writer; a reader blocked on an empty queue returns when its context ends.
// Buffers the stack is done with are kept up to the byte bound and handed out empty.
TEST_F(Wire, LinkBatchReadsAndSpareBuffers) {
  ChannelLink link(4, 1500);
  std::vector<Packet> pkts;
  for (uint8_t i = 0; i < 4; ++i) pkts.push_back(Packet(20, i));
  EXPECT_EQ(link.WritePackets(pkts), 4u);
  std::atomic<int> room{0};
  link.SetRoomCallback([&] { room++; });
  EXPECT_EQ(link.Reserve(1), 0u);  // full: the room callback is armed
  auto ctx = Context::WithTimeout(Context::Background(), 1s);
  std::vector<Packet> got;
  ASSERT_TRUE(link.ReadOutbound(ctx, got, 3));
  ASSERT_EQ(got.size(), 3u);
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(got[i][0], i);
  EXPECT_EQ(room.load(), 1);
  ASSERT_TRUE(link.ReadOutbound(ctx, got, 3));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3][0], 3);
  auto short_ctx = Context::WithTimeout(Context::Background(), 50ms);
  EXPECT_FALSE(link.ReadOutbound(short_ctx, got, 3));
  EXPECT_EQ(got.size(), 4u);

  std::vector<Packet> done;
  for (int i = 0; i < 4; ++i) done.push_back(Packet(1000, 7));
  link.ReturnSpares(done);  // nothing is kept unless asked
  std::vector<Packet> spares;
  link.TakeSpares(spares, 10);
  EXPECT_TRUE(spares.empty());
  link.KeepSpares(2500);
  link.ReturnSpares(done);
  link.TakeSpares(spares, 10);
  ASSERT_EQ(spares.size(), 2u);
  EXPECT_TRUE(spares[0].empty());
  EXPECT_GE(spares[0].capacity(), 1000u);
  link.Close();
  EXPECT_FALSE(link.ReadOutbound(ctx, got, 3));
}

// The writer of a full 8,192-byte send buffer, and what an acknowledgement of one
// 1,460-byte segment does to it with and without credit wake.
TEST_F(Wire, SendBufferCreditWake) {
  Build();
  ASSERT_FALSE(stack_->SetTCPSendBufferRange({4096, 8192, 1 << 20}));
  for (bool credit : {true, false}) {
    SCOPED_TRACE(credit ? "credit wake" : "stock rule");
    const uint16_t port = credit ? 5300 : 5301;
    TCPOptions syn;
    syn.mss = 1460;
    Inject(port, kSYN, 10, 0, syn);
    auto req = WaitRequest(credit ? 1 : 2);
    ASSERT_TRUE(req);
    std::shared_ptr<Endpoint> ep;
    std::thread create([&] {
      auto r = req->CreateEndpoint();
      req->Complete(!r.ok());
      if (r.ok()) ep = *r;
    });
    auto synack = Next();
    ASSERT_TRUE(synack);
    const Seq iss = synack->second.seq;
    Inject(port, kACK, 11, iss + 1);
    create.join();
    ASSERT_TRUE(ep);
    ep->SetSendBufferCreditWake(credit);
    std::thread writer([&] { (void)ep->Write(std::vector<uint8_t>(8192 + 1460, 1)); });
    auto used = [&] { return ep->SnapshotSendQueue().SndBufUsedBytes; };
    auto wait_used = [&](int64_t want, std::chrono::milliseconds limit = 2000ms) {
      for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (used() == want) return true;
        std::this_thread::yield();
      }
      return false;
    };
    ASSERT_TRUE(wait_used(8192));
    auto wait_una = [&](Seq want) {
      for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
        if (ep->SnapshotSendQueue().SndUna == want) return true;
        std::this_thread::yield();
      }
      return false;
    };
    Inject(port, kACK, 11, iss + 1 + 1460);
    ASSERT_TRUE(wait_una(iss + 1 + 1460)) << "the dispatcher takes the ACK asynchronously";
    if (credit) {
      EXPECT_TRUE(wait_used(8192)) << "the writer refills the freed segment at once";
      EXPECT_EQ(ep->SnapshotSendQueue().SendCreditACKNotifications, 1u);
    } else {
      EXPECT_FALSE(wait_used(8192, 200ms)) << "the writer sleeps until half the buffer is free";
      EXPECT_EQ(used(), 8192 - 1460);
      Inject(port, kACK, 11, iss + 1 + 4 * 1460);
      ASSERT_TRUE(wait_una(iss + 1 + 4 * 1460));
      EXPECT_TRUE(wait_used(8192 - 4 * 1460 + 1460));
      EXPECT_EQ(ep->SnapshotSendQueue().SendCreditACKNotifications, 0u);
    }
    writer.join();
    auto q = ep->SnapshotSendQueue();
    EXPECT_EQ(q.State, uint32_t(TCPState::kEstablished));
    EXPECT_TRUE(q.SenderPresent);
    EXPECT_EQ(q.SendBufferBytes, 8192);
    ep->Abort();
    while (Next(50ms)) {
    }
  }
}

// Without the reuse extension: the stack closes first and holds TIME-WAIT; an old SYN
// is answered with an ACK, a newer SYN ends TIME-WAIT and becomes a new request.
TEST_F(Wire, TimeWaitWithoutReuseExtension) {
  Build();
  Inject(5400, kSYN, 100, 0);
  auto req = WaitRequest(1);
  ASSERT_TRUE(req);
  std::shared_ptr<Endpoint> ep;
  std::thread create([&] {
    auto r = req->CreateEndpoint();
    req->Complete(!r.ok());
    if (r.ok()) ep = *r;
  });
  auto synack = Next();
  ASSERT_TRUE(synack);
  const Seq iss = synack->second.seq;
  Inject(5400, kACK, 101, iss + 1);
  create.join();
  ASSERT_TRUE(ep);
  ep->Close();
  auto fin = Next();
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->second.has(kFIN));
  EXPECT_EQ(fin->second.seq, iss + 1);
  Inject(5400, kACK | kFIN, 101, iss + 2);  // the client acknowledges and closes too
  auto last_ack = Next();
  ASSERT_TRUE(last_ack);
  EXPECT_EQ(last_ack->second.ack, 102u);
  EXPECT_EQ(ep->State(), TCPState::kTimeWait);
  EXPECT_EQ(stack_->Lookup(ep->ID()), ep);

  Inject(5400, kSYN, 50, 0);  // older than the connection: re-acknowledged, nothing else
  auto ack = Next();
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->second.has(kSYN));
  EXPECT_EQ(ack->second.ack, 102u);
  EXPECT_EQ(ep->State(), TCPState::kTimeWait);

  Inject(5400, kSYN, 100000, 0);
  ASSERT_TRUE(WaitRequest(2)) << "a newer SYN starts a new connection";
  EXPECT_EQ(ep->State(), TCPState::kClose);
}

// Read and write deadlines, then a half-close: after the stack's FIN the client may
// still send, and the stack still reads.
TEST_F(Wire, DeadlinesAndHalfClose) {
  Build();
  ASSERT_FALSE(stack_->SetTCPSendBufferRange({4096, 4096, 4096}));
  Inject(5500, kSYN, 100, 0);
  auto req = WaitRequest(1);
  ASSERT_TRUE(req);
  std::shared_ptr<Endpoint> ep;
  std::thread create([&] {
    auto r = req->CreateEndpoint();
    req->Complete(!r.ok());
    if (r.ok()) ep = *r;
  });
  auto synack = Next();
  ASSERT_TRUE(synack);
  const Seq iss = synack->second.seq;
  Inject(5500, kACK, 101, iss + 1, {}, {}, 0);  // zero window: writes cannot drain
  create.join();
  ASSERT_TRUE(ep);
  uint8_t buf[16];
  ep->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto r = ep->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrTimeout));
  ep->SetWriteDeadline(std::chrono::steady_clock::now() + 50ms);
  auto w = ep->Write(std::vector<uint8_t>(8192, 1));  // twice the send buffer
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().Is(kErrTimeout));
  EXPECT_EQ(ep->SendQueueSize(), 4096);
  EXPECT_EQ(ep->SendBufferSize(), 4096);
  ASSERT_FALSE(ep->SetReceiveBufferSize(65536));
  EXPECT_EQ(ep->ReceiveBufferSize(), 65535) << "no window scale was agreed: the buffer stops at 64 KiB - 1";

  // The window opens, everything is acknowledged, and the stack half-closes.
  ep->SetWriteDeadline({});
  Inject(5500, kACK, 101, iss + 1, {}, {}, 65535);
  Inject(5500, kACK, 101, iss + 1 + 4096, {}, {}, 65535);
  ASSERT_FALSE(ep->CloseWrite());
  std::optional<std::pair<Packet, Segment>> fin;
  do {
    fin = Next();
  } while (fin && !fin->second.has(kFIN));
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->second.seq, iss + 1 + 4096);
  EXPECT_TRUE(ep->Write(std::vector<uint8_t>(1, 1)).error().Is(kErrClosedForSend));
  const uint8_t more[] = {'l', 'a', 't', 'e'};
  Inject(5500, kACK, 101, iss + 2 + 4096, {}, more);
  ep->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
  r = ep->Read(buf);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "late");
  EXPECT_EQ(ep->State(), TCPState::kFinWait2);
  Inject(5500, kACK | kFIN, 105, iss + 2 + 4096);
  r = ep->Read(buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u) << "end of stream";
  EXPECT_EQ(ep->State(), TCPState::kTimeWait);
}

TEST_F(Wire, NoRouteNoAnswer) {
  Build();
  stack_->SetRouteTable({{Address::Parse("192.168.0.0"), 16, 1}});  // not toward the client
  Inject(5200, kSYN, 1, 0, SynOptions(7));
  Inject(5201, kACK, 1, 1);
  EXPECT_FALSE(Next(100ms).has_value());
  stack_->SetRouteTable({{Address::Parse("10.0.0.0"), 8, 1}});
  Inject(5201, kACK, 1, 1);
  auto rst = Next();
  ASSERT_TRUE(rst);
  EXPECT_TRUE(rst->second.has(kRST));
}

TEST_F(Wire, OptionValidation) {
  Build();
  EXPECT_TRUE(stack_->SetTCPCongestionControl("vegas").Is(kErrInvalidOption));
  EXPECT_FALSE(stack_->SetTCPCongestionControl("cubic"));
  EXPECT_EQ(stack_->TCPOptions().congestion, "cubic");
  EXPECT_TRUE(stack_->SetTCPSendBufferRange({4096, 1, 8192}).Is(kErrInvalidOption));
  EXPECT_TRUE(stack_->SetTCPRecovery(1).Is(kErrInvalidOption));
  EXPECT_TRUE(stack_->CreateNIC(2, link_).Is(kErrUnknownNIC));
}

}  // namespace
}  // namespace velora::netstack
