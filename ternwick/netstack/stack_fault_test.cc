// What a hostile or unlucky peer can drive one connection into, played with crafted
// segments: what the receiver holds for data beyond a gap, what a connection holds in
// all, sequence numbers across the 32-bit wrap, a tiny MSS, link-queue room, timer
// entries, fast retransmit, zero windows, the inbound queue and what it charges, batches
// worked through on the delivering thread, and the paths that end or refuse a connection.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "ternwick/netstack/errors.h"
#include "ternwick/netstack/wire_fixture_test_util.h"

namespace velora::netstack {
namespace {

using namespace std::chrono_literals;
using testing::SynOptions;
using testing::Wire;
using testing::WireConn;
using testing::WireOptions;

// The client's stream: the byte at offset i from its first data byte.
uint8_t PatternByte(uint32_t i) { return uint8_t(i * 7 + (i >> 9)); }
std::vector<uint8_t> Pattern(uint32_t from, uint32_t n) {
  std::vector<uint8_t> out(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = PatternByte(from + i);
  return out;
}

TCPOptions SackSyn(uint16_t mss = 1460, bool sack = true) {
  TCPOptions o;
  o.mss = mss;
  o.sack_permitted = sack;
  return o;
}

TCPOptions Sacks(std::initializer_list<SackBlock> blocks) {
  TCPOptions o;
  for (const auto& b : blocks) o.sacks[o.num_sacks++] = b;
  return o;
}

std::vector<uint8_t> ReadN(Endpoint& ep, size_t n) {
  ep.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  std::vector<uint8_t> out;
  uint8_t buf[8192];
  while (out.size() < n) {
    auto r = ep.Read({buf, std::min(sizeof buf, n - out.size())});
    if (!r.ok() || *r == 0) break;
    out.insert(out.end(), buf, buf + *r);
  }
  return out;
}

// 12,000 segments of 1,000 bytes beyond a one-byte gap, each starting one byte later
// than the one before: the receiver keeps one block of the bytes they cover, not
// 12 MB of copies, and filling the gap delivers the stream intact.
TEST_F(Wire, OverlappingOutOfOrderSegmentsHoldOnlyWhatTheyCover) {
  Build();
  WireConn c = Establish(6001, 1000, SackSyn());
  ASSERT_TRUE(c.ep);
  const Seq base = 1001;
  constexpr uint32_t kSegments = 12000, kLen = 1000;
  for (uint32_t i = 0; i < kSegments; ++i) {
    Inject(c.port, kACK, base + 1 + i, c.iss + 1, {}, Pattern(1 + i, kLen));
    if (i % 100 == 99) {
      for (int k = 0; k < 100; ++k) {
        auto ack = Next();
        ASSERT_TRUE(ack);
        ASSERT_EQ(ack->second.ack, base);
        ASSERT_EQ(ack->second.opts.num_sacks, 1);
      }
    }
  }
  TCPInfo info = c.ep->Info();
  EXPECT_EQ(info.ooo_blocks, 1u);
  EXPECT_EQ(info.ooo_bytes, kSegments - 1 + kLen);
  const uint32_t total = kSegments + kLen;
  Inject(c.port, kACK, base, c.iss + 1, {}, Pattern(0, 1));
  auto ack = Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->second.ack, base + total);
  EXPECT_EQ(ReadN(*c.ep, total), Pattern(0, total));
  EXPECT_EQ(c.ep->Info().ooo_bytes, 0u);
}

// One-byte segments with a gap between each: the number of blocks held is bounded by
// the receive buffer (one per KiB, here 128), every ACK reports at most four blocks with
// the latest arrival first, and later in-order data still delivers everything.
TEST_F(Wire, OutOfOrderGapsAreBoundedByTheReceiveBuffer) {
  Build();
  WireConn c = Establish(6002, 1000, SackSyn());
  ASSERT_TRUE(c.ep);
  const Seq base = 1001;
  for (uint32_t i = 0; i < 1000; ++i) {
    Inject(c.port, kACK, base + 2 * i + 1, c.iss + 1, {}, Pattern(2 * i + 1, 1));
    auto ack = Next();
    ASSERT_TRUE(ack);
    ASSERT_LE(ack->second.opts.num_sacks, 4);
    if (i < 100) {
      ASSERT_GE(ack->second.opts.num_sacks, 1);
      EXPECT_EQ(ack->second.opts.sacks[0].start, base + 2 * i + 1) << "the latest block is reported first";
    }
  }
  TCPInfo info = c.ep->Info();
  EXPECT_EQ(info.ooo_blocks, 128u);
  EXPECT_EQ(info.ooo_bytes, 128u);
  Inject(c.port, kACK, base, c.iss + 1, {}, Pattern(0, 2000));
  EXPECT_EQ(ReadN(*c.ep, 2000), Pattern(0, 2000));
  EXPECT_EQ(c.ep->Info().ooo_blocks, 0u);
}

// A peer that fills the receive buffer, opens as many gaps as it may beyond it, never
// acknowledges and scatters SACK blocks over everything sent: the connection holds its
// two buffer sizes plus its bounded block tables, nothing more. Closing gives it all
// back, in TIME-WAIT and after an abort alike.
TEST_F(Wire, ConnectionMemoryFollowsItsBufferSizes) {
  WireOptions o;
  o.receive_max = 131072;
  Build(o);
  WireConn c = Establish(6020, 1000, SackSyn());
  ASSERT_TRUE(c.ep);
  const Seq base = 1001;
  const int64_t rcv = c.ep->ReceiveBufferSize(), snd = c.ep->SendBufferSize();
  ASSERT_EQ(rcv, 131072);
  // In-order data up to 1,000 bytes short of the buffer, then one-byte islands in the rest.
  const uint32_t filled = uint32_t(rcv) - 1000;
  for (uint32_t off = 0; off < filled; off += 1000) {
    Inject(c.port, kACK, base + off, c.iss + 1, {}, Pattern(off, std::min(1000u, filled - off)));
  }
  for (uint32_t off = filled + 1; off < uint32_t(rcv) + 4000; off += 2) {
    Inject(c.port, kACK, base + off, c.iss + 1, {}, Pattern(off, 1));
  }
  // The application's writes fill the send buffer; the peer acknowledges nothing.
  std::vector<uint8_t> data(size_t(snd) * 2, 0x5a);
  c.ep->SetWriteDeadline(std::chrono::steady_clock::now() + 200ms);
  EXPECT_FALSE(c.ep->Write(data).ok());
  Seq snd_max = c.iss + 1;
  while (auto s = Next(200ms)) snd_max = SeqMax(snd_max, s->second.seq + s->second.length());
  ASSERT_TRUE(SeqGT(snd_max, c.iss + 1 + 2000));
  for (uint32_t off = 1; off + 8 < snd_max - (c.iss + 1); off += 8) {
    const Seq at = c.iss + 1 + off;
    Inject(c.port, kACK, base + filled, c.iss + 1,
           Sacks({{at, at + 1}, {at + 2, at + 3}, {at + 4, at + 5}, {at + 6, at + 7}}));
  }
  Drain();
  const TCPInfo info = c.ep->Info();
  EXPECT_EQ(info.ooo_blocks, 128u);
  const uint64_t bound = uint64_t(rcv + snd) + 2 * 128 * 64 + 2 * o.mtu;
  EXPECT_LE(info.held_bytes, bound);
  EXPECT_GE(info.held_bytes, uint64_t(rcv + snd) - 4096) << "the buffers really were full";

  // The application reads everything, both sides finish: TIME-WAIT holds no buffers.
  EXPECT_EQ(ReadN(*c.ep, filled).size(), filled);
  c.ep->Abort();
  EXPECT_EQ(c.ep->Info().held_bytes, 0u);
  Drain();  // its reset

  WireConn d = Establish(6021, 1000, SackSyn());
  ASSERT_TRUE(d.ep);
  Inject(d.port, kACK, base, d.iss + 1, {}, Pattern(0, 1500));
  Inject(d.port, kACK, base + 1500, d.iss + 1, {}, Pattern(1500, 1500));
  auto wrote = d.ep->Write(Pattern(0, 3000));
  ASSERT_TRUE(wrote.ok());
  ASSERT_EQ(*wrote, 3000u);
  EXPECT_EQ(ReadN(*d.ep, 3000), Pattern(0, 3000));
  EXPECT_GT(d.ep->Info().held_bytes, 0u);
  d.ep->Close();
  Drain();
  Inject(d.port, kACK | kFIN, base + 3000, d.iss + 1 + 3001);
  for (int i = 0; i < 100 && d.ep->State() != TCPState::kTimeWait; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(d.ep->State(), TCPState::kTimeWait);
  EXPECT_EQ(d.ep->Info().held_bytes, 0u);
}

// A gap at 0xFFFFF000 and data across the wrap: filling the gap acknowledges all 6,144
// bytes (up to 0x00000800) and all of them become readable.
// A partial write takes what fits of the send buffer at once; it waits only when nothing
// fits, and a connection closed for sending refuses it.
TEST_F(Wire, WriteSomeTakesWhatFitsAndWaitsOnlyWhenFull) {
  Build(WireOptions{});
  WireConn c = Establish(6030, 1000, SackSyn());
  ASSERT_TRUE(c.ep);
  const int64_t snd = c.ep->SendBufferSize();
  // A wait here would end in the deadline's error instead of a count.
  c.ep->SetWriteDeadline(std::chrono::steady_clock::now() + 5s);
  Result<size_t> first = c.ep->WriteSome(std::vector<uint8_t>(size_t(snd) + 5000, 1));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, size_t(snd));
  EXPECT_EQ(c.ep->SendQueueSize(), snd);
  c.ep->SetWriteDeadline(std::chrono::steady_clock::now() + 100ms);
  Result<size_t> full = c.ep->WriteSome(std::vector<uint8_t>(10, 2));
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().Is(kErrTimeout));
  ASSERT_FALSE(c.ep->CloseWrite());
  Result<size_t> closed = c.ep->WriteSome(std::vector<uint8_t>(10, 3));
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().Is(kErrClosedForSend));
}

TEST_F(Wire, ReceiveAcrossTheSequenceWrap) {
  Build();
  WireConn c = Establish(6003, 0xFFFFEFFF, SackSyn());
  ASSERT_TRUE(c.ep);
  const Seq base = 0xFFFFF000;
  for (uint32_t k = 1; k < 6; ++k) {
    Inject(c.port, kACK, base + k * 1024, c.iss + 1, {}, Pattern(k * 1024, 1024));
    auto ack = Next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->second.ack, base);
  }
  Inject(c.port, kACK, base, c.iss + 1, {}, Pattern(0, 1024));
  auto ack = Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->second.ack, 0x00000800u);
  EXPECT_EQ(ack->second.opts.num_sacks, 0);
  EXPECT_EQ(ReadN(*c.ep, 6144), Pattern(0, 6144));
}

// Eight segments from 0xFFFFF000 across the wrap; the client SACKs segment 1 and
// segments 5-6 (after the wrap). Recovery resends the holes in sequence order (0, 2, 3
// while the pipe allows) and never a SACKed segment.
TEST_F(Wire, SackRecoveryAcrossTheSequenceWrap) {
  WireOptions o;
  o.stack.test_iss = 0xFFFFEFFF;
  o.stack.min_rto = o.stack.initial_rto = 5s;  // no time-out interferes
  Build(o);
  WireConn c = Establish(6004, 500, SackSyn(1000));
  ASSERT_TRUE(c.ep);
  const Seq base = 0xFFFFF000;
  ASSERT_EQ(c.iss + 1, base);
  auto s = [&](uint32_t k) { return base + k * 1000; };
  ASSERT_TRUE(c.ep->Write(std::vector<uint8_t>(8000, 5)).ok());
  for (uint32_t k = 0; k < 8; ++k) {
    auto d = NextData();
    ASSERT_TRUE(d);
    ASSERT_EQ(d->second.seq, s(k));
  }
  Inject(c.port, kACK, 501, base, Sacks({{s(1), s(2)}}));
  Inject(c.port, kACK, 501, base, Sacks({{s(5), s(6)}, {s(1), s(2)}}));
  Inject(c.port, kACK, 501, base, Sacks({{s(5), s(7)}, {s(1), s(2)}}));
  std::vector<Seq> resent;
  while (auto d = NextData(300ms)) resent.push_back(d->second.seq);
  EXPECT_EQ(resent, (std::vector<Seq>{s(0), s(2), s(3)}));
  Inject(c.port, kACK, 501, s(8));
  EXPECT_FALSE(NextData(300ms).has_value());
  EXPECT_EQ(c.ep->SnapshotSendQueue().SndUna, s(8));
  EXPECT_EQ(c.ep->Stats().timeouts, 0u);
}

// A SYN with MSS 8 and timestamps: the payload size stays positive and small, and no
// packet is longer than the link MTU or disagrees with its IPv4 total length.
TEST_F(Wire, TinyPeerMSSNeverBuildsAnOversizedPacket) {
  Build();
  TCPOptions syn = SynOptions(-1);
  syn.mss = 8;
  WireConn c = Establish(6005, 100, syn);
  ASSERT_TRUE(c.ep);
  EXPECT_GT(c.ep->Info().mss, 0u);
  EXPECT_LE(c.ep->Info().mss, 1460u);
  ASSERT_TRUE(c.ep->Write(std::vector<uint8_t>(5000, 1)).ok());
  int packets = 0;
  while (auto d = Next(300ms)) {
    ++packets;
    EXPECT_LE(d->first.size(), 1500u);
    EXPECT_EQ((size_t(d->first[2]) << 8 | d->first[3]), d->first.size());
    EXPECT_LE(d->second.payload.size(), c.ep->Info().mss);
  }
  EXPECT_GT(packets, 0);
}

// The link queue filled exactly (nothing dropped) when the endpoint wants to send, with
// nothing in flight: the reader's room must wake it.
TEST_F(Wire, ExactlyFullLinkWakesTheWaitingSender) {
  WireOptions o;
  o.link_capacity = 4;
  Build(o);
  WireConn c = Establish(6006, 100, SackSyn());
  ASSERT_TRUE(c.ep);
  std::vector<Packet> filler(4, Packet(40, 0));
  ASSERT_EQ(link_->WritePackets(filler), 4u);
  ASSERT_TRUE(c.ep->Write(std::vector<uint8_t>(100, 1)).ok());
  auto ctx = Context::WithTimeout(Context::Background(), 1s);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(link_->ReadOutbound(ctx));
  auto d = NextData(1000ms);
  ASSERT_TRUE(d) << "the sender was never woken";
  EXPECT_EQ(d->second.seq, c.iss + 1);
  EXPECT_EQ(link_->Dropped(), 0u);
}

// One endpoint fills the link exactly (nothing dropped), then a second finds no room for
// its 100 bytes. Draining the first one's segments must wake the second too: with
// nothing in flight no timer would ever send its data.
TEST_F(Wire, ExactlyFullLinkWakesEveryWaitingSender) {
  WireOptions o;
  o.link_capacity = 8;
  Build(o);
  WireConn a = Establish(6010, 100, SackSyn());
  WireConn b = Establish(6011, 500, SackSyn());
  ASSERT_TRUE(a.ep && b.ep);
  Drain();
  ASSERT_TRUE(a.ep->Write(std::vector<uint8_t>(8 * 1460, 1)).ok());
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (link_->QueueLength() < 8 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(link_->QueueLength(), 8u);
  ASSERT_TRUE(b.ep->Write(std::vector<uint8_t>(100, 2)).ok());
  size_t from_a = 0, from_b = 0;
  while (from_b == 0) {
    auto d = NextData(3000ms);
    if (!d) break;
    (d->second.key.local_port == a.port ? from_a : from_b) += 1;
  }
  EXPECT_EQ(from_a, 8u);
  EXPECT_EQ(from_b, 1u) << "the second sender was never woken";
  EXPECT_EQ(link_->Dropped(), 0u);
}

// A full congestion window (10 segments) into a link with room for 4: the stack stops at
// the link's capacity and resumes as the reader makes room, dropping nothing of its own.
TEST_F(Wire, BurstStopsAtLinkCapacityAndResumes) {
  WireOptions o;
  o.link_capacity = 4;
  Build(o);
  WireConn c = Establish(6007, 100, SackSyn());
  ASSERT_TRUE(c.ep);
  ASSERT_TRUE(c.ep->Write(std::vector<uint8_t>(10 * 1460, 1)).ok());
  for (uint32_t k = 0; k < 10; ++k) {
    auto d = NextData(1000ms);
    ASSERT_TRUE(d) << k;
    EXPECT_EQ(d->second.seq, c.iss + 1 + k * 1460);
  }
  EXPECT_EQ(link_->Dropped(), 0u);
  EXPECT_EQ(c.ep->Stats().retransmits, 0u);
}

// Forty rounds of two-way traffic with delayed ACKs: the timer queue holds at most one
// entry for the endpoint instead of one more per round.
TEST_F(Wire, TimerQueueHoldsOneEntryPerEndpoint) {
  Build();
  WireConn c = Establish(6008, 100, SackSyn());
  ASSERT_TRUE(c.ep);
  Seq client = 101;
  for (int round = 0; round < 40; ++round) {
    ASSERT_TRUE(c.ep->Write(std::vector<uint8_t>(100, 2)).ok());
    auto d = NextData();
    ASSERT_TRUE(d);
    const Seq acked = d->second.seq + uint32_t(d->second.payload.size());
    Inject(c.port, kACK, client, acked, {}, Pattern(0, 100));
    client += 100;
    auto delayed = Next();  // the delayed ACK of the client's data
    ASSERT_TRUE(delayed);
    EXPECT_EQ(delayed->second.ack, client);
    EXPECT_LE(stack_->TimerEntries(), 1u) << "round " << round;
  }
}

// Ten segments in flight, the first lost: the third duplicate ACK retransmits it at
// once, with SACK and without (NewReno), not after further duplicates or a time-out.
TEST_F(Wire, FastRetransmitOnTheThirdDuplicateAck) {
  WireOptions o;
  o.stack.min_rto = o.stack.initial_rto = 5s;  // a retransmission can only be the fast one
  Build(o);
  for (bool sack : {true, false}) {
    SCOPED_TRACE(sack ? "SACK" : "NewReno");
    WireConn c = Establish(sack ? 6009 : 6010, 100, SackSyn(1000, sack));
    ASSERT_TRUE(c.ep);
    const Seq base = c.iss + 1;
    ASSERT_TRUE(c.ep->Write(std::vector<uint8_t>(10000, 3)).ok());
    for (int k = 0; k < 10; ++k) ASSERT_TRUE(NextData());
    for (uint32_t dup = 1; dup <= 3; ++dup) {
      Inject(c.port, kACK, 101, base, sack ? Sacks({{base + 1000, base + 1000 + dup * 1000}}) : TCPOptions{});
      if (dup < 3) {
        EXPECT_FALSE(NextData(50ms).has_value()) << "duplicate " << dup;
      }
    }
    auto resent = NextData(150ms);
    ASSERT_TRUE(resent) << "no retransmission on the third duplicate ACK";
    EXPECT_EQ(resent->second.seq, base);
    EXPECT_EQ(c.ep->Stats().timeouts, 0u);
    EXPECT_EQ(c.ep->Stats().fast_retransmits, 1u);
    c.ep->Abort();
    Drain();
  }
}

// Data in flight beyond a window that closed: the connection stays open as long as the
// window probes are answered (more than max_retries of them), and the probes back off
// and give up with a reset once the peer stops answering.
TEST_F(Wire, ZeroWindowProbesKeepAnAnsweringPeer) {
  WireOptions o;
  o.stack.min_rto = 20ms;
  o.stack.max_retries = 3;
  Build(o);
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "answered" : "unanswered");
    WireConn c = Establish(answer ? 6011 : 6012, 100, SackSyn(1000), 2000);
    ASSERT_TRUE(c.ep);
    const Seq base = c.iss + 1;
    ASSERT_TRUE(c.ep->Write(std::vector<uint8_t>(5000, 4)).ok());
    ASSERT_TRUE(NextData());
    ASSERT_TRUE(NextData());
    Inject(c.port, kACK, 101, base + 1000, {}, {}, 0);  // the second segment lies beyond the closed window
    int probes = 0;
    std::vector<std::chrono::steady_clock::time_point> at;
    for (;;) {
      auto s = Next(10s);  // the probes back off from the measured RTO
      ASSERT_TRUE(s) << "nothing after " << probes << " probes";
      if (s->second.has(kRST)) break;
      ASSERT_TRUE(s->second.payload.empty()) << "data sent into a zero window";
      ASSERT_EQ(s->second.seq, base + 999) << "a probe is one below SND.UNA";
      at.push_back(std::chrono::steady_clock::now());
      ++probes;
      if (answer) {
        Inject(c.port, kACK, 101, base + 1000, {}, {}, 0);
        if (probes == 5) break;
      }
    }
    if (answer) {
      EXPECT_EQ(c.ep->State(), TCPState::kEstablished);
      EXPECT_GE(c.ep->Stats().zero_window_probes, 5u);
      Inject(c.port, kACK, 101, base + 1000, {}, {}, 8000);  // the window opens: the rest goes out
      auto d = NextData();
      ASSERT_TRUE(d);
      EXPECT_EQ(d->second.seq, base + 1000);
      c.ep->Abort();
      Drain();
    } else {
      EXPECT_EQ(probes, 3) << "max_retries unanswered probes, then the reset";
      EXPECT_GT((at[2] - at[1]) * 2, (at[1] - at[0]) * 3) << "the probes back off";
      EXPECT_EQ(c.ep->State(), TCPState::kError);
      uint8_t b;
      EXPECT_TRUE(c.ep->Read({&b, 1}).error().Is(kErrTimeout));
    }
  }
}

// Holds the dispatcher in the default handler from the first segment it takes until
// Release, so that what arrives meanwhile waits in the inbound queue. The stack must be
// closed before the hold goes.
class DispatcherHold {
 public:
  explicit DispatcherHold(Stack& stack) {
    stack.SetTCPHandler([this, released = released_](const Segment&) {
      if (first_.exchange(false)) {
        entered_.set_value();
        released.wait();
      }
      return true;
    });
  }
  void WaitHeld() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::promise<void> entered_;
  std::atomic<bool> first_{true};
};

// The dispatcher is busy while 200 datagrams of 60,000 bytes arrive: the inbound queue
// keeps at most its byte bound (8 MiB) and drops the rest.
TEST_F(Wire, InboundQueueIsBoundedInBytes) {
  Build();
  DispatcherHold hold(*stack_);
  Inject(6013, kACK, 1, 1);
  hold.WaitHeld();
  for (int i = 0; i < 200; ++i) link_->InjectInbound(kProtocolIPv4, Packet(60000, 0x45));
  hold.Release();
  const uint64_t dropped = stack_->Stats().inbound_dropped;
  EXPECT_GE(dropped, 200u - (size_t(8) << 20) / 60000);
  EXPECT_LT(dropped, 200u);
  stack_->Close();  // the handler refers to this test's locals
  stack_->Wait();
}

// The same flood with the inbound memory charged to an owner that grants 512 KiB: no
// more is ever charged, what does not fit is dropped, and once the dispatcher has
// worked through the queue the charge goes back.
TEST_F(Wire, InboundMemoryIsChargedToTheOwner) {
  constexpr int64_t kLimit = 512 * 1024;
  struct Meter {
    std::mutex mu;
    int64_t used = 0, peak = 0;
  };
  auto meter = std::make_shared<Meter>();
  WireOptions o;
  o.stack.reserve_memory = [meter](int64_t n) {
    std::lock_guard l(meter->mu);
    if (meter->used + n > kLimit) return false;
    meter->used += n;
    meter->peak = std::max(meter->peak, meter->used);
    return true;
  };
  o.stack.release_memory = [meter](int64_t n) {
    std::lock_guard l(meter->mu);
    meter->used -= n;
  };
  auto used = [meter] {
    std::lock_guard l(meter->mu);
    return meter->used;
  };
  Build(o);
  DispatcherHold hold(*stack_);
  Inject(6022, kACK, 1, 1);
  hold.WaitHeld();
  for (int i = 0; i < 200; ++i) link_->InjectInbound(kProtocolIPv4, Packet(60000, 0x45));
  EXPECT_EQ(stack_->Stats().inbound_dropped, 200u - kLimit / 60000) << "eight fit beside the first segment";
  EXPECT_GT(used(), kLimit - 60000);
  hold.Release();
  for (int i = 0; i < 500 && used() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(used(), 0) << "an idle stack charges nothing";
  // A batch delivered to the idle stack is worked through on this thread: the same bound
  // holds while it is, and the charge is back before DeliverInbound returns.
  const uint64_t dropped = stack_->Stats().inbound_dropped;
  std::vector<Packet> batch(12, Packet(60000, 0x45));
  link_->DeliverInbound(batch);
  EXPECT_EQ(stack_->Stats().inbound_dropped - dropped, 12u - kLimit / 60000);
  EXPECT_EQ(used(), 0);
  for (int i = 0; i < 3; ++i) link_->InjectInbound(kProtocolIPv4, Packet(60000, 0x45));
  stack_->Close();  // the handler refers to this test's locals
  stack_->Wait();
  EXPECT_EQ(used(), 0);
  std::lock_guard l(meter->mu);
  EXPECT_LE(meter->peak, kLimit);
}

// Records which client ports the default handler was offered, in order, and on which
// thread; the segment from `hold_port` blocks its thread until Release.
class OfferLog {
 public:
  // `take`: the handler takes each segment (false: the stack answers with a reset).
  OfferLog(Stack& stack, uint16_t hold_port, bool take = true) {
    stack.SetTCPHandler([this, hold_port, take, released = released_](const Segment& seg) {
      {
        std::lock_guard l(mu_);
        offers_.push_back({seg.key.remote_port, std::this_thread::get_id()});
        cv_.notify_all();
      }
      if (seg.key.remote_port == hold_port) released.wait();
      return take;
    });
  }
  // The offers once there are `n` of them (what there is after 5 s).
  std::vector<std::pair<uint16_t, std::thread::id>> Wait(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 5s, [&] { return offers_.size() >= n; });
    return offers_;
  }
  void Release() { release_.set_value(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<uint16_t, std::thread::id>> offers_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

std::vector<Packet> Syns(std::initializer_list<uint16_t> ports) {
  std::vector<Packet> out;
  for (uint16_t port : ports) {
    out.push_back(BuildSegment({testing::kWireClient, port, testing::kWireTarget, 80}, {1, 0, kSYN, 65535, SackSyn(), {}}));
  }
  return out;
}

// A batch delivered to an idle stack is worked through, in order, on the delivering
// thread before DeliverInbound returns; InjectInbound always leaves it to the
// dispatcher; while a round runs elsewhere a delivered batch only queues, and is taken
// in order after that round.
TEST_F(Wire, DeliveredBatchRunsOnTheCallingThreadOnlyWhenIdle) {
  Build();
  OfferLog log(*stack_, 7000);
  const auto me = std::this_thread::get_id();
  auto batch = Syns({7001, 7002});
  link_->DeliverInbound(batch);
  auto offers = log.Wait(0);
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[0], std::make_pair(uint16_t(7001), me));
  EXPECT_EQ(offers[1], std::make_pair(uint16_t(7002), me));

  batch = Syns({7003});
  link_->InjectInbound(batch);
  offers = log.Wait(3);
  ASSERT_EQ(offers.size(), 3u);
  EXPECT_NE(offers[2].second, me);

  std::thread holder([&] {
    auto held = Syns({7000});
    link_->DeliverInbound(held);
  });
  ASSERT_EQ(log.Wait(4).size(), 4u);
  batch = Syns({7004, 7005});
  link_->DeliverInbound(batch);  // returns while the holder's round runs
  link_->InjectInbound(kProtocolIPv4, std::move(Syns({7006})[0]));
  EXPECT_EQ(log.Wait(0).size(), 4u);
  log.Release();
  holder.join();
  offers = log.Wait(7);
  ASSERT_EQ(offers.size(), 7u);
  for (size_t i = 4; i < 7; ++i) {
    EXPECT_EQ(offers[i].first, 7000 + i);
    EXPECT_NE(offers[i].second, me);
  }
  stack_->Close();  // the handler refers to this test's locals
  stack_->Wait();
}

// True once the thread `tid` of this process sleeps (false after 5 s).
bool AsleepSoon(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = stat.rfind(')');
    if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// What the stack sends while it works through a delivered batch is announced to a
// waiting reader once, when the batch is done: the reader wakes to all of it, and is not
// left waiting.
TEST_F(Wire, ADeliveredBatchWakesTheLinkReaderOnceWhenDone) {
  Build();
  OfferLog log(*stack_, 7002, false);  // every SYN is answered with a reset
  std::atomic<pid_t> reader_tid{0};
  std::vector<Packet> got;
  std::promise<void> read;
  auto ctx = Context::WithCancel(Context::Background());
  std::thread reader([&] {
    reader_tid = pid_t(syscall(SYS_gettid));
    link_->ReadOutbound(ctx, got, 10);
    read.set_value();
  });
  while (reader_tid.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(AsleepSoon(reader_tid.load()));
  std::thread deliverer([&] {
    auto batch = Syns({7001, 7002, 7003});
    link_->DeliverInbound(batch);
  });
  ASSERT_EQ(log.Wait(2).size(), 2u);  // the round is held at the second SYN
  EXPECT_EQ(link_->QueueLength(), 1u) << "the first reset is queued";
  std::this_thread::sleep_for(100ms);  // room for a wake-up that should not come
  EXPECT_TRUE(got.empty());
  log.Release();
  deliverer.join();
  EXPECT_EQ(read.get_future().wait_for(5s), std::future_status::ready) << "the reader is woken";
  ctx->Cancel();
  reader.join();
  EXPECT_EQ(got.size(), 3u);
  stack_->Close();  // the handler refers to this test's locals
  stack_->Wait();
}

// Wait with a round still running on a delivering thread returns only once that round
// is over, and nothing is charged any more.
TEST_F(Wire, WaitOutlastsARoundOnADeliveringThread) {
  auto used = std::make_shared<std::atomic<int64_t>>(0);
  WireOptions o;
  o.stack.reserve_memory = [used](int64_t n) {
    used->fetch_add(n);
    return true;
  };
  o.stack.release_memory = [used](int64_t n) { used->fetch_sub(n); };
  Build(o);
  OfferLog log(*stack_, 7000);
  std::thread holder([&] {
    auto held = Syns({7000});
    link_->DeliverInbound(held);
  });
  ASSERT_EQ(log.Wait(1).size(), 1u);
  EXPECT_GT(used->load(), 0) << "the round's packet is charged";
  stack_->Close();
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    stack_->Wait();
    waited = true;
  });
  std::this_thread::sleep_for(100ms);  // room for a Wait that does not wait
  EXPECT_FALSE(waited.load());
  log.Release();
  waiter.join();
  holder.join();
  EXPECT_EQ(used->load(), 0);
}

// Giving up: data never acknowledged ends the connection with a reset after max_retries
// time-outs, and a SYN-ACK never acknowledged fails the handshake after its retries.
TEST_F(Wire, RetransmissionLimitsEndTheConnection) {
  WireOptions o;
  o.stack.min_rto = 10ms;
  // The SYN-ACK's time-out: long enough for a slow (sanitizer) run to answer it in time;
  // the handshake's round-trip sample brings the data's time-out down to min_rto.
  o.stack.initial_rto = 100ms;
  o.stack.max_retries = 2;
  o.stack.max_synack_retries = 2;
  Build(o);
  WireConn c = Establish(6014, 100, SackSyn());
  ASSERT_TRUE(c.ep);
  ASSERT_TRUE(c.ep->Write(std::vector<uint8_t>(100, 1)).ok());
  int sends = 0;
  for (;;) {
    auto s = Next(3s);
    ASSERT_TRUE(s);
    if (s->second.has(kRST)) break;
    if (s->second.has(kSYN)) continue;  // a slow handshake saw its SYN-ACK sent again
    EXPECT_EQ(s->second.seq, c.iss + 1);
    ++sends;
  }
  EXPECT_EQ(sends, 3) << "the first send and max_retries retransmissions";
  EXPECT_EQ(c.ep->Stats().timeouts, 3u);
  EXPECT_EQ(c.ep->Timeouts(), 3u) << "the count read without the lock";
  uint8_t b;
  EXPECT_TRUE(c.ep->Read({&b, 1}).error().Is(kErrTimeout));

  Inject(6015, kSYN, 100, 0, SackSyn());
  auto req = WaitRequest(2);
  ASSERT_TRUE(req);
  auto created = std::async(std::launch::async, [req] { return req->CreateEndpoint(); });
  int synacks = 0;
  while (auto s = Next(1s)) {
    if (s->second.has(kSYN)) ++synacks;
  }
  EXPECT_EQ(synacks, 3) << "the SYN-ACK and max_synack_retries retransmissions";
  auto r = created.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrTimeout));
  req->Complete(false);
}

// After the stack's FIN is acknowledged, a peer that never sends its own FIN is given
// up on after the FIN-WAIT-2 time.
TEST_F(Wire, FinWait2TimesOut) {
  WireOptions o;
  o.stack.fin_wait2 = 50ms;
  Build(o);
  WireConn c = Establish(6016, 100, SackSyn());
  ASSERT_TRUE(c.ep);
  c.ep->Close();
  auto fin = Next();
  ASSERT_TRUE(fin);
  ASSERT_TRUE(fin->second.has(kFIN));
  Inject(c.port, kACK, 101, c.iss + 2);
  for (auto end = std::chrono::steady_clock::now() + 2s;
       c.ep->State() != TCPState::kClose && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(c.ep->State(), TCPState::kClose);
  EXPECT_EQ(stack_->Lookup(c.ep->ID()), nullptr);
}

// RFC 5961: a reset inside the window but not at RCV.NXT and a SYN on an established
// connection draw a challenge ACK and change nothing; a reset at RCV.NXT ends it.
TEST_F(Wire, ChallengeAcksForBlindResetsAndSyns) {
  Build();
  WireConn c = Establish(6017, 100, SackSyn());
  ASSERT_TRUE(c.ep);
  for (auto [flags, seq] : {std::pair<uint8_t, Seq>{kRST, 5000}, {kSYN, 5000}, {kRST | kACK, 102}}) {
    SCOPED_TRACE(int(flags));
    Inject(c.port, flags, seq, flags & kACK ? c.iss + 1 : 0);
    auto ack = Next();
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->second.has(kRST));
    EXPECT_EQ(ack->second.ack, 101u);
    EXPECT_EQ(ack->second.seq, c.iss + 1);
    EXPECT_EQ(c.ep->State(), TCPState::kEstablished);
  }
  Inject(c.port, kRST, 101, 0);
  for (auto end = std::chrono::steady_clock::now() + 2s;
       c.ep->State() == TCPState::kEstablished && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(c.ep->State(), TCPState::kError);
  uint8_t b;
  EXPECT_TRUE(c.ep->Read({&b, 1}).error().Is(kErrConnectionReset));
}

// TIME-WAIT ignores a reset (RFC 1337), and closing with unread data resets the peer
// (RFC 2525) instead of a FIN that would claim everything was read.
TEST_F(Wire, TimeWaitIgnoresResetAndCloseWithUnreadDataResets) {
  Build();
  WireConn c = Establish(6018, 100, SackSyn());
  ASSERT_TRUE(c.ep);
  c.ep->Close();
  ASSERT_TRUE(Next());  // FIN
  Inject(c.port, kACK | kFIN, 101, c.iss + 2);
  ASSERT_TRUE(Next());  // its ACK
  ASSERT_EQ(c.ep->State(), TCPState::kTimeWait);
  Inject(c.port, kRST, 102, 0);
  EXPECT_FALSE(Next(100ms).has_value());
  EXPECT_EQ(c.ep->State(), TCPState::kTimeWait);
  EXPECT_EQ(stack_->Lookup(c.ep->ID()), c.ep);

  WireConn d = Establish(6019, 100, SackSyn());
  ASSERT_TRUE(d.ep);
  Inject(d.port, kACK, 101, d.iss + 1, {}, Pattern(0, 10));
  ASSERT_TRUE(Next());  // delayed ACK of the data
  d.ep->Close();
  auto rst = Next();
  ASSERT_TRUE(rst);
  EXPECT_TRUE(rst->second.has(kRST));
  EXPECT_FALSE(rst->second.has(kFIN));
  EXPECT_EQ(rst->second.seq, d.iss + 1);
  EXPECT_EQ(d.ep->State(), TCPState::kClose);
}

}  // namespace
}  // namespace velora::netstack
