// End-to-end transfers: the kernel's TCP in a test namespace is the client, the stack
// (behind a TUN device and the harness) the server, echoing every byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ternwick/netstack/echo_client_test_util.h"
#include "ternwick/netstack/stack_harness_test_util.h"
#include "ternwick/netstack/tcp_endpoint.h"

namespace velora::netstack::testing {
namespace {

constexpr size_t k64MiB = size_t(64) << 20;

void ExpectEcho(const Result<EchoResult>& r, uint64_t bytes) {
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->sent, bytes);
  EXPECT_EQ(r->received, bytes);
  EXPECT_EQ(r->sent_sha256, r->received_sha256);
}

struct Reports {
  std::mutex mu;
  std::vector<std::pair<TCPStats, TCPInfo>> list;
  Forwarder::Handler Handler() {
    return EchoHandlerReporting([this](const TCPStats& s, const TCPInfo& i) {
      std::lock_guard l(mu);
      list.emplace_back(s, i);
    });
  }
};

std::unique_ptr<StackHarness> MakeHarness(const HarnessOptions& o, Forwarder::Handler handler = EchoHandler) {
  auto h = StackHarness::Create(o, std::move(handler));
  if (!h.ok()) {
    ADD_FAILURE() << h.error().message();
    return nullptr;
  }
  return std::move(*h);
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root";
  }
};

TEST_F(TransferTest, CleanIPv4AndIPv6) {
  auto h = MakeHarness({});
  ASSERT_TRUE(h);
  const size_t bytes = TransferBytes(k64MiB);
  ExpectEcho(RunEchoClient(h->ns(), "198.51.100.7", 5001, bytes), bytes);
  ExpectEcho(RunEchoClient(h->ns(), "2001:db8:77::9", 443, bytes / 4), bytes / 4);
}

// 1 % loss and 1 % reordering in both directions, for each congestion control.
TEST_F(TransferTest, LossAndReordering) {
  for (const char* cc : {"reno", "cubic"}) {
    SCOPED_TRACE(cc);
    HarnessOptions o;
    o.congestion = cc;
    o.impair = {.loss = 0.01, .reorder = 0.01, .seed = 42};
    Reports reports;
    auto h = MakeHarness(o, reports.Handler());
    ASSERT_TRUE(h);
    const size_t bytes = TransferBytes(k64MiB);
    ExpectEcho(RunEchoClient(h->ns(), "203.0.113.20", 8080, bytes), bytes);
    h.reset();  // the handler reports once the connection has ended
    ASSERT_EQ(reports.list.size(), 1u);
    const TCPStats& st = reports.list[0].first;
    EXPECT_GT(st.retransmits, 0u);
    EXPECT_GT(st.fast_retransmits, 0u) << "losses are repaired by SACK recovery, not only by timeouts";
    EXPECT_GT(st.sack_recovery, 0u);
  }
}

// A clean link as small as the gateway's default (64 packets): the stack waits for room
// instead of overrunning the queue, so it never has to retransmit.
TEST_F(TransferTest, CleanTransferThroughASmallLinkQueue) {
  HarnessOptions o;
  o.link_capacity = 64;
  Reports reports;
  auto h = MakeHarness(o, reports.Handler());
  ASSERT_TRUE(h);
  const size_t bytes = TransferBytes(size_t(32) << 20);
  ExpectEcho(RunEchoClient(h->ns(), "198.51.100.8", 5002, bytes), bytes);
  EXPECT_EQ(h->link_dropped(), 0u);
  h.reset();
  ASSERT_EQ(reports.list.size(), 1u);
  // Without a (spurious, under a slow sanitizer) time-out, any retransmission would be
  // the repair of a loss, and nothing else loses packets here.
  if (reports.list[0].first.timeouts == 0) {
    EXPECT_EQ(reports.list[0].first.retransmits, 0u);
  }
}

// Packets from the stack above 1,200 bytes vanish; the harness answers each with an
// ICMP fragmentation-needed (or packet-too-big) message, and the stack must shrink its
// segments for that flow.
TEST_F(TransferTest, MTUBlackHoleWithICMP) {
  HarnessOptions o;
  o.impair.black_hole_mtu = 1280;
  Reports reports;
  auto h = MakeHarness(o, reports.Handler());
  ASSERT_TRUE(h);
  const size_t bytes = TransferBytes(k64MiB);
  ExpectEcho(RunEchoClient(h->ns(), "192.0.2.55", 22, bytes), bytes);
  EXPECT_GT(h->icmp_sent(), 0u);
  EXPECT_GT(h->stack()->Stats().pmtu_messages, 0u);
  ExpectEcho(RunEchoClient(h->ns(), "2001:db8::55", 22, bytes / 4), bytes / 4);
  h.reset();  // the handlers report once their connections have ended
  ASSERT_EQ(reports.list.size(), 2u);
  // Segment payload = path MTU - IP header - TCP header - timestamps.
  std::vector<uint32_t> mss = {reports.list[0].second.mss, reports.list[1].second.mss};
  std::sort(mss.begin(), mss.end());
  EXPECT_EQ(mss, (std::vector<uint32_t>{1280 - 40 - 20 - 12, 1280 - 20 - 20 - 12}));
}

// Two stacks in one process serve clients that use the same address and port toward
// the same target, at the same time.
TEST_F(TransferTest, TwoStacksSameClientTuple) {
  HarnessOptions oa, ob;
  oa.prefix = "vnsa";
  ob.prefix = "vnsb";
  auto a = MakeHarness(oa);
  auto b = MakeHarness(ob);
  ASSERT_TRUE(a && b);
  const size_t bytes = TransferBytes(k64MiB);
  Result<EchoResult> ra = Error::New("not run"), rb = Error::New("not run");
  std::thread ta([&] { ra = RunEchoClient(a->ns(), "198.18.5.5", 7000, bytes, 40000, 1); });
  std::thread tb([&] { rb = RunEchoClient(b->ns(), "198.18.5.5", 7000, bytes, 40000, 2); });
  ta.join();
  tb.join();
  ExpectEcho(ra, bytes);
  ExpectEcho(rb, bytes);
  EXPECT_NE(ra->sent_sha256, rb->sent_sha256) << "different seeds: the streams must not mix";
}

// Stack-wide enumeration sees the connection with its tuple; Close aborts everything
// and Wait returns once every stack thread has ended.
TEST_F(TransferTest, EnumerationAndClose) {
  std::atomic<int> accepted{0};
  std::shared_ptr<Endpoint> held;
  std::mutex mu;
  std::condition_variable cv;
  HarnessOptions o;
  auto h = StackHarness::Create(o, [&](std::shared_ptr<Forwarder::Request> req) {
    auto ep = req->CreateEndpoint();
    req->Complete(!ep.ok());
    if (!ep.ok()) return;
    std::lock_guard l(mu);
    held = *ep;
    ++accepted;
    cv.notify_all();
  });
  ASSERT_TRUE(h.ok());
  Result<EchoResult> r = Error::New("not run");
  std::thread client([&] { r = RunEchoClient((*h)->ns(), "198.18.9.9", 9, 1 << 20); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return accepted.load() == 1; }));
  }
  auto list = (*h)->stack()->RegisteredEndpoints();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id.local, Address::Parse("198.18.9.9"));
  EXPECT_EQ(list[0].id.local_port, 9);
  EXPECT_EQ(list[0].id.remote, Address::Parse(StackHarness::kClientAddr4));
  EXPECT_EQ(list[0].kind, EndpointKind::kTCP);
  EXPECT_EQ(held->State(), TCPState::kEstablished);
  (*h)->stack()->Close();
  (*h)->stack()->Wait();
  EXPECT_EQ(held->State(), TCPState::kError);
  client.join();
  EXPECT_FALSE(r.ok()) << "the client sees the reset";
  EXPECT_TRUE((*h)->stack()->RegisteredEndpoints().empty());
}

}  // namespace
}  // namespace velora::netstack::testing
