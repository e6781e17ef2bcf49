// UDP flows against a scripted datagram connection.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "ternwick/packetgateway/errors.h"
#include "ternwick/packetgateway/gateway.h"
#include "ternwick/packetgateway/ip_packet.h"
#include "ternwick/packetgateway/native_socket_quota.h"
#include "ternwick/packetgateway/packet_builder_test_util.h"

namespace velora::packetgateway {
namespace {

using testing::ICMP;
using testing::IP;
using testing::IPFields;
using testing::UDP;

using testing::kClient;
const Address kTarget = Address::Parse("81.2.69.160");

// A connected datagram socket whose replies the test scripts and whose writes it sees.
class scriptedConn : public NativeConn, public DatagramReader, public BufferSetter, public BufferSizer,
                     public DontFragmentSetter {
 public:
  explicit scriptedConn(Target remote) : remote_(remote) {}
  void Reply(size_t n, Target from) {
    std::lock_guard lock(mu_);
    replies_.push_back({n, from});
    cv_.notify_all();
  }
  void HoldWrites(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  size_t Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

  // Without a deadline it waits until a reply or Close. Close wins over replies still queued, so a
  // closed flow reads nothing more.
  Result<DatagramRead> ReadDatagram(std::span<uint8_t> out) override {
    std::unique_lock lock(mu_);
    auto ready = [&] { return closed_ || !replies_.empty(); };
    if (deadline_ == TimePoint{}) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_until(lock, deadline_, ready)) {
      return kErrDeadline;
    }
    if (closed_) return Error::New("closed");
    auto [n, from] = replies_.front();
    replies_.pop_front();
    std::fill_n(out.begin(), std::min(n, out.size()), uint8_t(0x77));
    // Reports the full scripted size even when less was copied, with the truncated flag set.
    return DatagramRead{n, from, n > out.size()};
  }
  Result<size_t> Read(std::span<uint8_t>) override { return Error::New("unused"); }
  Result<size_t> Write(std::span<const uint8_t> d) override {
    std::unique_lock lock(mu_);
    // Close also ends a held write, so that a test that leaves writes on hold can still shut its
    // gateway down.
    cv_.wait(lock, [&] { return closed_ || !hold_; });
    writes_++;
    return d.size();
  }
  void SetReadDeadline(TimePoint t) override {
    std::lock_guard lock(mu_);
    deadline_ = t;
  }
  void SetWriteDeadline(TimePoint) override {}
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  ConnKind Kind() const override { return ConnKind::kDatagram; }
  Target RemoteAddr() const override { return remote_; }
  Error SetReadBuffer(int) override { return Error(); }
  Error SetWriteBuffer(int) override { return Error(); }
  // Both must be at least the 131,070 that udp() asks for, or it ends the flow before relaying
  // anything.
  Result<Buffers> SocketBuffers() override { return Buffers{262'140, 262'140}; }
  Error SetDontFragment(bool) override { return Error(); }

 private:
  const Target remote_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<size_t, Target>> replies_;
  bool closed_ = false, hold_ = false;
  TimePoint deadline_{};
  size_t writes_ = 0;
};

class UDPFlowTest : public ::testing::Test {
 protected:
  // `change` runs after the defaults are filled in, so a test can override any of them.
  void start(std::function<void(Config&)> change = nullptr) {
    Config c;
    c.ClientIP = kClient;
    c.MTU = 1500;
    c.DNS = {kTarget};
    c.DialContext = [this](const Ctx&, const std::string& network,
                           const std::string&) -> Result<std::shared_ptr<NativeConn>> {
      EXPECT_EQ(network, "udp4");
      auto conn = std::make_shared<scriptedConn>(Target{kTarget, 53});
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
      cv_.notify_all();
      return std::shared_ptr<NativeConn>(conn);
    };
    // Called from gateway threads, hence the lock and the notify for nextBatch.
    c.Output = [this](OutputBatch b) {
      std::lock_guard lock(mu_);
      out_.push_back(std::move(b));
      cv_.notify_all();
      return true;
    };
    if (change) change(c);
    auto g = New(Context::Background(), c, [](std::vector<uint8_t>) { return Error(); });
    ASSERT_TRUE(g.ok());
    gw_ = *g;
  }
  void TearDown() override {
    // Stops the gateway while the members its callbacks use through `this` still exist.
    if (gw_) gw_->Close();
  }
  Error send(uint16_t clientPort, size_t payload = 20) {
    return gw_->Inject(IP(IPFields{kClient, kTarget, 17}, UDP(clientPort, 53, payload)));
  }
  // The dial happens on the flow's own thread, so this waits up to five seconds for it; at()
  // throws if no connection came.
  std::shared_ptr<scriptedConn> conn(size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return conns_.size() > i; });
    return conns_.at(i);
  }
  OutputBatch nextBatch() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !out_.empty(); }));
    if (out_.empty()) return {};
    OutputBatch b = std::move(out_.front());
    out_.pop_front();
    return b;
  }
  Snapshot snap() { return dynamic_cast<Inspector&>(*gw_).Snapshot(); }
  template <class F>
  bool eventually(F f) {
    // 500 tries of 10 ms, about five seconds, then one last check.
    for (int i = 0; i < 500 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return f();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<scriptedConn>> conns_;
  std::deque<OutputBatch> out_;
  std::shared_ptr<Gateway> gw_;
};

// The 3,000 bytes and the 8-byte UDP header make 3,008, split at MTU 1,500 into 1,480 + 1,480 +
// 48.
TEST_F(UDPFlowTest, RepliesAreFragmentedToThePeerMTU) {
  start();
  ASSERT_FALSE(send(5000));
  auto c = conn(0);
  c->Reply(3000, Target{kTarget, 53});
  OutputBatch b = nextBatch();
  EXPECT_TRUE(b.Datagram);
  EXPECT_EQ(b.Flow, (FlowID{17, 5000, Target{kTarget, 53}}));
  ASSERT_EQ(b.Packets.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& p : b.Packets) sizes.push_back(parseIP(p)->payload.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{1480, 1480, 48}));

  // Oversize replies and replies from elsewhere are dropped and counted.
  c->Reply(65'508, Target{kTarget, 53});
  // Same address but another port, which is enough to count as a different source.
  c->Reply(12, Target{kTarget, 54});
  c->Reply(65'507, Target{kTarget, 53});
  // 65,507 + 8 bytes in pieces of 1,480 need 45 packets. Replies are read in order, so once this
  // batch is out the two before it have been counted, and the checks below need no wait.
  EXPECT_EQ(nextBatch().Packets.size(), 45u);
  EXPECT_EQ(snap().UDPTruncated, 1u);
  EXPECT_EQ(snap().InvalidPackets, 1u);
}

TEST_F(UDPFlowTest, ICMPAboutARepliesLowersOrEndsTheFlow) {
  start();
  ASSERT_FALSE(send(5000));
  auto c = conn(0);
  c->Reply(100, Target{kTarget, 53});
  std::vector<uint8_t> reply = nextBatch().Packets.at(0);
  auto fragNeeded = [&](uint16_t mtu, const std::vector<uint8_t>& quote) {
    return gw_->Inject(IP(IPFields{kClient, kTarget, 1}, ICMP(3, 4, mtu, quote, false)));
  };
  // A different UDP header is not this reply.
  std::vector<uint8_t> other = reply;
  // Past the 20-byte IP header, byte 6 is the first half of the UDP checksum. One changed bit
  // there is enough for sameUDPQuote to find no match.
  other[20 + 6] ^= 1;
  EXPECT_TRUE(fragNeeded(1200, other).Is(kErrPacketRejected));
  EXPECT_EQ(snap().ICMPRejected, 1u);

  EXPECT_FALSE(fragNeeded(1200, reply));
  c->Reply(3000, Target{kTarget, 53});
  OutputBatch b = nextBatch();
  // At MTU 1,200 a fragment carries 1,176 bytes, as 1,180 is not a multiple of 8, so 3,008 bytes
  // still take three packets.
  ASSERT_EQ(b.Packets.size(), 3u);
  for (const auto& p : b.Packets) EXPECT_LE(p.size(), 1200u);

  // The first fragment is quoted because it alone holds the UDP header.
  EXPECT_FALSE(fragNeeded(500, b.Packets[0]));  // below the IPv4 minimum: the flow ends
  EXPECT_TRUE(eventually([&] { return snap().UDPFlows == 0; }));
  // What the gateway holds with no flows: the flow's own reservation and those of its datagrams
  // have all been returned.
  EXPECT_EQ(snap().MemoryBytes, 524'288);
}

TEST_F(UDPFlowTest, AdmissionAndInputQueueBounds) {
  start([](Config& c) { c.Limits.UDPFlows = 2; });
  ASSERT_FALSE(send(5000));
  auto c = conn(0);
  c->HoldWrites(true);
  // With the sender stuck in a write (or not started), at most two datagrams wait.
  size_t sent = 1;
  // Each pass sends one more datagram until the queue refuses one. `sent` counts them all, refused
  // ones included.
  ASSERT_TRUE(eventually([&] {
    send(5000);
    sent++;
    return snap().UDPQueueDrops > 0;
  }));
  ASSERT_FALSE(send(5001));
  // The refusal shows only in the counter, as inputUDP returns no error for it.
  EXPECT_FALSE(send(5002));  // a third flow is over the limit
  EXPECT_EQ(snap().QuotaDrops, 1u);
  EXPECT_EQ(snap().UDPFlows, 2);
  c->HoldWrites(false);
  // At most: one written before the hold, one in the held write and two queued.
  const size_t accepted = sent - snap().UDPQueueDrops;
  EXPECT_LE(accepted, 4u);
  // Every accepted datagram must be written once the hold ends, so none is lost between queue and
  // socket.
  EXPECT_TRUE(eventually([&] { return c->Writes() == accepted; }));
}

TEST_F(UDPFlowTest, IdleFlowsEnd) {
  // The limit is in nanoseconds: 200 ms.
  start([](Config& c) { c.Limits.UDPIdle = 200'000'000; });
  ASSERT_FALSE(send(5000));
  EXPECT_EQ(snap().UDPFlows, 1);
  EXPECT_TRUE(eventually([&] { return snap().UDPFlows == 0; }));
  EXPECT_EQ(snap().MemoryBytes, 524'288);
}


// The host's socket quota bounds the native sockets of every gateway: a flow beyond it is
// refused before any dial and counted, with the datagram that opened it, and a closed
// gateway gives its places back.
TEST_F(UDPFlowTest, HostSocketQuotaBoundsNativeSockets) {
  nativeSocketQuota& quota = nativeSocketQuota::host();
  // Puts the limit back even when an ASSERT leaves the test early; the quota is shared with other
  // tests in this process.
  struct restore {
    nativeSocketQuota& q;
    int64_t limit;
    ~restore() { q.setLimit(limit); }
  } saved{quota, quota.limit()};
  const int64_t before = quota.held();
  // Relative to what is already held, so that exactly one more place is free.
  quota.setLimit(before + 1);
  start();
  ASSERT_FALSE(send(5000));
  // Waits for the first flow's dial, so that it has the only free place before the second flow
  // asks.
  conn(0);
  ASSERT_FALSE(send(5001));
  // The second flow passes admission and is refused later on its own thread, so this has to wait.
  // udp() counts the lost datagram before it removes the flow, so the queue count below is final
  // by then.
  EXPECT_TRUE(eventually([&] { return snap().QuotaDrops == 1 && snap().UDPFlows == 1; }));
  EXPECT_EQ(snap().UDPQueueDrops, 1u);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(conns_.size(), 1u);
  }
  EXPECT_EQ(quota.held(), before + 1);
  // TearDown closes the gateway again, so Close has to bear a second call.
  gw_->Close();
  EXPECT_EQ(quota.held(), before);
}

}  // namespace
}  // namespace velora::packetgateway
