// What a receiving connection answers to batches of data, played with crafted segments:
// one cumulative ACK per batch (bounded in bytes), immediate duplicate ACKs for data
// beyond a gap and for a FIN, window updates only when the window opened by a
// meaningful amount, and TCP checksums taken as verified only when the owner says so.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ternwick/netstack/errors.h"
#include "ternwick/netstack/wire_fixture_test_util.h"

namespace velora::netstack {
namespace {

using namespace std::chrono_literals;
using testing::kWireClient;
using testing::kWireTarget;
using testing::Wire;
using testing::WireConn;
using testing::WireOptions;

// Window scale 7 offered, no timestamps: window fields are plain byte counts >> 7.
TCPOptions ScaledSyn() {
  TCPOptions o;
  o.mss = 1460;
  o.wscale = 7;
  o.sack_permitted = true;
  return o;
}

constexpr Seq kIRS = 5000;
constexpr int kScale = 7;  // the stack's own: its receive maximum is 4 MiB
constexpr int64_t kBuffer = 131072;

class Receive : public Wire {
 protected:
  // `count` segments of `size` bytes from offset `from` of the client's stream (offset 0
  // is sequence kIRS + 1), then one of `tail` bytes when that is not 0, in one batch;
  // `fin` marks the last one. Returns the offset after them.
  uint32_t SendBatch(const WireConn& c, uint32_t from, int count, uint32_t size, bool fin = false, uint32_t tail = 0) {
    std::vector<uint32_t> sizes(size_t(count), size);
    if (tail) sizes.push_back(tail);
    std::vector<Packet> batch;
    TupleKey key{kWireClient, c.port, kWireTarget, 80};
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::vector<uint8_t> payload(sizes[i]);
      for (size_t j = 0; j < payload.size(); ++j) payload[j] = StreamByte(from + j);
      const bool last = i + 1 == sizes.size();
      batch.push_back(BuildSegment(key, OutSegment{kIRS + 1 + from, c.iss + 1, uint8_t(kACK | (fin && last ? kFIN : 0)),
                                                   65535, {}, payload}));
      from += sizes[i];
    }
    link_->InjectInbound(batch);
    return from;
  }
  // The byte at `offset` of the client's stream.
  static uint8_t StreamByte(size_t offset) { return uint8_t(offset % 251); }
  static bool IsStream(std::span<const uint8_t> got, size_t from) {
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] != StreamByte(from + i)) return false;
    }
    return true;
  }
  // Segments of any single offsets, in the order given, in one batch.
  void SendOffsets(const WireConn& c, std::initializer_list<uint32_t> offsets, uint32_t size) {
    std::vector<Packet> batch;
    const std::vector<uint8_t> payload(size, 0x5a);
    TupleKey key{kWireClient, c.port, kWireTarget, 80};
    for (uint32_t at : offsets) batch.push_back(BuildSegment(key, OutSegment{kIRS + 1 + at, c.iss + 1, kACK, 65535, {}, payload}));
    link_->InjectInbound(batch);
  }
  // Every segment the stack sends until it is quiet for `quiet`.
  std::vector<Segment> Answers(std::chrono::milliseconds quiet = 300ms) {
    std::vector<Segment> out;
    while (auto s = Next(quiet)) out.push_back(s->second);
    return out;
  }
  // The acknowledged offsets of the client's stream, in order.
  static std::vector<uint32_t> Acked(const std::vector<Segment>& segs) {
    std::vector<uint32_t> out;
    for (const Segment& s : segs) out.push_back(s.ack - (kIRS + 1));
    return out;
  }
  void ReadExactly(Endpoint& ep, size_t n) {
    std::vector<uint8_t> buf(n);
    ep.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    size_t got = 0;
    while (got < n) {
      auto r = ep.Read(std::span<uint8_t>(buf).subspan(got));
      ASSERT_TRUE(r.ok());
      ASSERT_GT(*r, 0u);
      got += *r;
    }
  }
};

TEST_F(Receive, ABatchOfInOrderSegmentsGetsOneCumulativeAck) {
  struct Case {
    std::string name;
    int count;
    uint32_t size;
    bool fin;
    std::vector<uint32_t> acked;  // the offsets the ACKs carry, in order
  };
  const std::vector<Case> cases = {
      {"two segments", 2, 1000, false, {2000}},
      {"forty segments", 40, 1000, false, {40000}},
      {"full-size segments up to 64 KiB", 44, 1460, false, {64240}},
      // The bound: an ACK once 64 KiB are unacknowledged, the rest at the batch's end.
      {"beyond 64 KiB", 100, 1000, false, {66000, 100000}},
      // A FIN is acknowledged at once, together with the data before it.
      {"data and a FIN", 5, 1000, true, {5001}},
  };
  Build();
  uint16_t port = 6100;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    WireConn c = Establish(port++, kIRS, ScaledSyn());
    ASSERT_TRUE(c.ep);
    Drain();
    SendBatch(c, 0, tc.count, tc.size, tc.fin);
    const std::vector<Segment> got = Answers();
    EXPECT_EQ(Acked(got), tc.acked);
    for (const Segment& s : got) EXPECT_TRUE(s.payload.empty() && s.has(kACK));
  }
}

// Each segment beyond a gap is answered at once with a duplicate ACK that reports it
// (the sender's fast retransmit counts them), and the segment that fills the gap at
// once with the ACK of everything.
TEST_F(Receive, OutOfOrderSegmentsGetImmediateDuplicateAcks) {
  Build();
  WireConn c = Establish(6200, kIRS, ScaledSyn());
  ASSERT_TRUE(c.ep);
  Drain();
  SendOffsets(c, {0, 2000, 3000, 4000}, 1000);
  std::vector<Segment> got = Answers();
  ASSERT_EQ(Acked(got), (std::vector<uint32_t>{1000, 1000, 1000}));
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_GE(got[i].opts.num_sacks, 1) << i;
    EXPECT_EQ(got[i].opts.sacks[0].start, kIRS + 1 + 2000) << "one block, grown by each arrival";
    EXPECT_EQ(got[i].opts.sacks[0].end, kIRS + 1 + 3000 + 1000 * uint32_t(i));
  }
  SendOffsets(c, {1000}, 1000);
  got = Answers();
  EXPECT_EQ(Acked(got), (std::vector<uint32_t>{5000}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].opts.num_sacks, 0);
}

// Reads send a window update only when the window the peer knows is down to half the
// buffer and the free space is at least twice that; a window closed to the peer reopens
// as soon as a whole segment fits.
TEST_F(Receive, WindowUpdatesOnlyWhenTheWindowOpensByAMeaningfulAmount) {
  Build();
  WireConn c = Establish(6300, kIRS, ScaledSyn());
  ASSERT_TRUE(c.ep);
  Drain();
  uint32_t offset = 0;
  struct Step {
    std::string name;
    int count;  // segments of 1,000 bytes in one batch (then one of `tail` bytes)
    uint32_t tail;
    std::vector<size_t> reads;           // then read these amounts, in order
    std::vector<uint16_t> batch_windows;  // the windows the batch's ACKs carry
    std::vector<uint16_t> read_windows;   // and the window updates after each read (0: none)
  };
  const std::vector<Step> steps = {
      // 91,072 bytes still open to the peer: reading the 40,000 sends nothing.
      {"more than half open", 40, 0, {40000}, {(kBuffer - 40000) >> kScale}, {0}},
      // 51,072 open: 61,072 free is not twice that; all of 131,072 is.
      {"half or less open", 80, 0, {10000, 70000}, {(kBuffer - 66000) >> kScale, (kBuffer - 80000) >> kScale},
       {0, kBuffer >> kScale}},
      // A closed window: 1,000 bytes free is less than a segment; 2,000 reopen it.
      {"closed", 131, 72, {1000, 1000, 129072}, {(kBuffer - 66000) >> kScale, 0}, {0, 2000 >> kScale, kBuffer >> kScale}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    offset = SendBatch(c, offset, st.count, 1000, false, st.tail);
    std::vector<uint16_t> windows;
    for (const Segment& s : Answers()) windows.push_back(s.window);
    EXPECT_EQ(windows, st.batch_windows);
    for (size_t i = 0; i < st.reads.size(); ++i) {
      ReadExactly(*c.ep, st.reads[i]);
      const std::vector<Segment> got = Answers(100ms);
      if (st.read_windows[i] == 0) {
        EXPECT_TRUE(got.empty()) << "read " << i << " sent " << got.size() << " segments";
      } else {
        ASSERT_EQ(got.size(), 1u) << "read " << i;
        EXPECT_EQ(got[0].window, st.read_windows[i]);
        EXPECT_EQ(got[0].ack, kIRS + 1 + offset);
      }
    }
  }
}

// A batch that arrives while a reader waits is acknowledged once (not an ACK carrying the
// window the unread data left, then a window update), with the window the read opens,
// whatever the read takes. The reader lends its buffer: the batch's data lands in it, and
// the ACK goes out when the batch ends, from the thread that delivered it, without
// waiting for the reader to run.
TEST_F(Receive, ABatchForAWaitingReaderIsAcknowledgedWhenItEnds) {
  struct Case {
    std::string name;
    int count;    // full segments of 1,460 bytes in one batch
    size_t read;  // what the waiting reader asks for
    uint16_t window;
  };
  const std::vector<Case> cases = {
      {"the whole batch", 44, size_t(kBuffer), uint16_t(kBuffer >> kScale)},
      {"part of it", 44, 4096, uint16_t((kBuffer - 64240 + 4096) >> kScale)},
      {"two segments", 2, size_t(kBuffer), uint16_t(kBuffer >> kScale)},
  };
  Build();
  // The threads that wrote each packet (shared: the link outlives the test's body).
  struct Writers {
    std::mutex mu;
    std::vector<std::thread::id> ids;
  };
  auto w = std::make_shared<Writers>();
  std::mutex& mu = w->mu;
  std::vector<std::thread::id>& writers = w->ids;
  link_->SetWriteObserver([w](size_t, size_t accepted, bool, size_t) {
    std::lock_guard l(w->mu);
    w->ids.insert(w->ids.end(), accepted, std::this_thread::get_id());
  });
  uint16_t port = 6600;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    WireConn c = Establish(port++, kIRS, ScaledSyn());
    ASSERT_TRUE(c.ep);
    Drain();
    {
      std::lock_guard l(mu);
      writers.clear();
    }
    std::vector<uint8_t> buf(tc.read);
    Result<size_t> got = size_t{0};
    c.ep->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    std::thread reader([&] { got = c.ep->Read(buf); });
    const std::thread::id reader_id = reader.get_id();
    while (!c.ep->ReaderWaiting()) std::this_thread::yield();
    const uint32_t end = SendBatch(c, 0, tc.count, 1460);
    reader.join();
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(*got, std::min<size_t>(tc.read, end));
    EXPECT_TRUE(IsStream(std::span(buf).first(*got), 0)) << "the reader's bytes, in order";
    const std::vector<Segment> acks = Answers();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].ack, kIRS + 1 + end);
    EXPECT_EQ(acks[0].window, tc.window);
    std::lock_guard l(mu);
    ASSERT_EQ(writers.size(), 1u);
    EXPECT_NE(writers[0], reader_id) << "the ACK waited for the reader";
  }
}

// A read given up (its deadline passed) while the stack may be filling its lent buffer
// loses no byte: it returns what landed in its buffer, and what came after it is read
// next, in order.
TEST_F(Receive, AReadGivenUpWhileWaitingLosesNoByte) {
  Build();
  WireConn c = Establish(6700, kIRS, ScaledSyn());
  ASSERT_TRUE(c.ep);
  uint32_t sent = 0;
  size_t taken = 0;
  std::vector<uint8_t> buf(8192);
  int gave_up = 0;
  for (int round = 0; round < 40; ++round) {
    c.ep->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    Result<size_t> got = size_t{0};
    std::thread reader([&] { got = c.ep->Read(buf); });
    while (!c.ep->ReaderWaiting()) std::this_thread::yield();
    // The deadline passes before, during or after the batch's delivery.
    std::thread canceller([&] {
      for (int spin = 0; spin < round % 8 * 50; ++spin) std::this_thread::yield();
      c.ep->SetReadDeadline(std::chrono::steady_clock::now());
    });
    sent = SendBatch(c, sent, 3, 1460);
    canceller.join();
    reader.join();
    if (!got.ok()) {
      ASSERT_TRUE(got.error().Is(kErrTimeout));
      ++gave_up;
    } else {
      ASSERT_TRUE(IsStream(std::span(buf).first(*got), taken)) << "round " << round;
      taken += *got;
    }
    c.ep->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    while (taken < sent) {
      Result<size_t> n = c.ep->Read(buf);
      ASSERT_TRUE(n.ok());
      ASSERT_TRUE(IsStream(std::span(buf).first(*n), taken)) << "round " << round;
      taken += *n;
    }
  }
  EXPECT_EQ(taken, sent);
  RecordProperty("gave_up", gave_up);
}

// A corrupted TCP checksum is dropped and counted, unless the owner said it checks every
// packet's checksum itself (then the stack does not sum it again).
TEST_F(Receive, ChecksumsAreCheckedUnlessTheOwnerVerifiedThem) {
  for (bool verified : {false, true}) {
    SCOPED_TRACE(verified ? "owner verified" : "stack checks");
    WireOptions o;
    o.stack.tcp_checksums_verified = verified;
    Build(o);
    Packet syn = BuildSegment(TupleKey{kWireClient, 6400, kWireTarget, 80}, OutSegment{kIRS, 0, kSYN, 65535, ScaledSyn(), {}});
    syn[20 + 16] ^= 0xff;  // the TCP checksum field
    link_->InjectInbound(kProtocolIPv4, std::move(syn));
    if (verified) {
      EXPECT_NE(WaitRequest(1), nullptr) << "the SYN reaches the forwarder";
      EXPECT_EQ(stack_->Stats().malformed, 0u);
    } else {
      EXPECT_FALSE(Next(300ms)) << "nothing answers a corrupted segment";
      EXPECT_EQ(stack_->Stats().malformed, 1u);
      std::lock_guard l(mu_);
      EXPECT_TRUE(requests_.empty());
    }
    TearDown();
  }
}

}  // namespace
}  // namespace velora::netstack
