// TIME-WAIT reuse with the kernel as the client: the stack closes first and holds the
// tuple in TIME-WAIT; the client reconnects at once from the same port.
#include "ternwick/packetgateway/stackext/time_wait_reuse.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include "ternwick/netstack/stack_harness_test_util.h"
#include "ternwick/netstack/tcp_endpoint.h"
#include "ternwick/netstack/wire_fixture_test_util.h"

namespace velora::packetgateway {
namespace {

using namespace std::chrono_literals;
using netstack::Endpoint;
using netstack::Forwarder;
using netstack::TCPState;

constexpr uint16_t kClientPort = 41000;

// Connects from kClientPort and reads until the server closes. Returns the bytes read,
// or -errno of the connect.
long ConnectAndDrain(const testsupport::NetNs& ns) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    int fd = -1;
    if (ns.RunInside([&] { fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); })) return -EIO;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    local.sin_port = htons(kClientPort);
    remote.sin_port = htons(80);
    inet_pton(AF_INET, "198.18.7.7", &remote.sin_addr);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    if (rc == 0) rc = connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    if (rc != 0) {
      int err = errno;
      close(fd);
      // The client's own previous socket may still wait in LAST-ACK for a moment.
      if ((err == EADDRINUSE || err == EADDRNOTAVAIL) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      return -err;
    }
    long total = 0;
    char buf[256];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      total += n;
    }
    close(fd);
    return total;
  }
}

struct Observed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Endpoint>> endpoints;  // one per accepted connection
  std::vector<bool> saw_reuse;
  std::vector<std::shared_ptr<Endpoint>> reused;    // the old endpoint each reuse named
  std::vector<netstack::Seq> synack_isns;
  int time_waits = 0;
  int declines_left = 0;
};

TEST(TimeWaitReuseTest, ReconnectFromSamePortGetsHigherISN) {
  if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root";
  Observed obs;
  netstack::testing::HarnessOptions o;
  o.prefix = "vtw";
  o.make_forwarder = [](std::shared_ptr<netstack::Stack> s, Forwarder::Handler h) {
    return NewForwarderWithReuse(std::move(s), 1 << 20, 32, std::move(h));
  };
  auto h = netstack::testing::StackHarness::Create(o, [&](std::shared_ptr<Forwarder::Request> req) {
    auto [old, syn_seq, reuse] = req->TimeWaitReuse();
    {
      std::lock_guard l(obs.mu);
      if (reuse && obs.declines_left > 0) {
        --obs.declines_left;
        req->Complete(true);  // the gateway refuses this reuse
        obs.cv.notify_all();
        return;
      }
      if (reuse) obs.reused.push_back(old);
    }
    auto ep = req->CreateEndpoint();
    req->Complete(!ep.ok());
    if (!ep.ok()) return;
    auto& e = **ep;
    {
      std::lock_guard l(obs.mu);
      obs.endpoints.push_back(*ep);
      obs.saw_reuse.push_back(reuse);
    }
    const char hello[] = "hello";
    e.Write({reinterpret_cast<const uint8_t*>(hello), 5});
    e.CloseWrite();
    uint8_t buf[64];
    e.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    while (true) {
      auto n = e.Read(buf);
      if (!n.ok() || *n == 0) break;
    }
    std::lock_guard l(obs.mu);
    if (e.State() == TCPState::kTimeWait) ++obs.time_waits;
    obs.cv.notify_all();
  });
  ASSERT_TRUE(h.ok()) << h.error().message();
  (*h)->SetOutboundObserver([&](const netstack::Packet& p) {
    auto ip = netstack::ReadIP(p);
    if (!ip || ip->protocol != netstack::kProtoTCP) return;
    auto seg = netstack::ParseSegment(*ip);
    if (seg && seg->has(netstack::kSYN) && seg->has(netstack::kACK) && seg->key.local_port == kClientPort) {  // parsed as if inbound: local = destination
      std::lock_guard l(obs.mu);
      if (obs.synack_isns.empty() || obs.synack_isns.back() != seg->seq) obs.synack_isns.push_back(seg->seq);
    }
  });
  auto wait_time_waits = [&](int n) {
    std::unique_lock l(obs.mu);
    return obs.cv.wait_for(l, 10s, [&] { return obs.time_waits >= n; });
  };

  ASSERT_EQ(ConnectAndDrain((*h)->ns()), 5);
  ASSERT_TRUE(wait_time_waits(1)) << "the stack closed first and must hold TIME-WAIT";
  auto first = obs.endpoints.at(0);
  const netstack::Seq first_snd_nxt = first->SendNext();

  // The gateway declines the first reuse: the client is refused, and the old endpoint
  // stays in TIME-WAIT, registered for its tuple.
  {
    std::lock_guard l(obs.mu);
    obs.declines_left = 1;
  }
  EXPECT_EQ(ConnectAndDrain((*h)->ns()), -ECONNREFUSED);
  EXPECT_EQ(first->State(), TCPState::kTimeWait);
  EXPECT_EQ((*h)->stack()->Lookup(first->ID()), first);

  // Accepted reuse: a new connection whose ISN lies above the old send-next.
  ASSERT_EQ(ConnectAndDrain((*h)->ns()), 5);
  ASSERT_TRUE(wait_time_waits(2));
  std::lock_guard l(obs.mu);
  ASSERT_EQ(obs.endpoints.size(), 2u);
  EXPECT_FALSE(obs.saw_reuse[0]);
  EXPECT_TRUE(obs.saw_reuse[1]);
  ASSERT_EQ(obs.reused.size(), 1u);
  EXPECT_EQ(obs.reused[0], first);
  EXPECT_EQ(first->State(), TCPState::kClose) << "the old endpoint ends when the new handshake succeeds";
  ASSERT_EQ(obs.synack_isns.size(), 2u);
  EXPECT_TRUE(netstack::SeqGT(obs.synack_isns[1], first_snd_nxt))
      << obs.synack_isns[0] << " -> " << obs.synack_isns[1];
  EXPECT_EQ((*h)->stack()->Lookup(first->ID()), obs.endpoints[1]);
}

// The old endpoint ends (here by an abort; its TIME-WAIT may also run out) while the
// gateway still decides on the reuse: the new handshake goes ahead, since nothing is
// left to detach.
class ReuseWire : public netstack::testing::Wire {};

TEST_F(ReuseWire, ReuseGoesAheadWhenTheOldEndpointClosedMeanwhile) {
  netstack::testing::WireOptions o;
  o.make_forwarder = [](std::shared_ptr<netstack::Stack> s, int64_t window, int in_flight, Forwarder::Handler h) {
    return NewForwarderWithReuse(std::move(s), window, in_flight, std::move(h));
  };
  Build(o);
  netstack::TCPOptions syn;
  syn.mss = 1460;
  auto c = Establish(7000, 100, syn);
  ASSERT_TRUE(c.ep);
  c.ep->Close();
  ASSERT_TRUE(Next());  // FIN
  Inject(c.port, netstack::kACK | netstack::kFIN, 101, c.iss + 2);
  ASSERT_TRUE(Next());  // its ACK
  ASSERT_EQ(c.ep->State(), TCPState::kTimeWait);

  Inject(c.port, netstack::kSYN, 100000, 0, syn);
  auto req = WaitRequest(2);
  ASSERT_TRUE(req);
  auto [old, syn_seq, reuse] = req->TimeWaitReuse();
  ASSERT_TRUE(reuse);
  EXPECT_EQ(old, c.ep);
  EXPECT_EQ(syn_seq, 100000u);
  c.ep->Abort();
  ASSERT_EQ(c.ep->State(), TCPState::kClose);

  std::shared_ptr<Endpoint> fresh;
  std::thread create([&] {
    auto r = req->CreateEndpoint();
    req->Complete(!r.ok());
    if (r.ok()) fresh = *r;
  });
  auto synack = Next();
  ASSERT_TRUE(synack) << "the reconnect got no SYN-ACK";
  EXPECT_TRUE(synack->second.has(netstack::kSYN) && synack->second.has(netstack::kACK));
  EXPECT_TRUE(netstack::SeqGT(synack->second.seq, c.iss + 1));
  Inject(c.port, netstack::kACK, 100001, synack->second.seq + 1);
  create.join();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->State(), TCPState::kEstablished);
  EXPECT_EQ(stack_->Lookup(c.ep->ID()), fresh);
  EXPECT_FALSE(c.ep->HasPendingReuse()) << "the settled reuse is released";
}

}  // namespace
}  // namespace velora::packetgateway
