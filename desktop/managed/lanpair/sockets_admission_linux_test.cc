// A pairing listener under a connection flood: idle connections that never authenticate
// must not keep an authorised visitor out. Real TLS over loopback; the flood comes from
// other loopback addresses (all of 127/8 is local) so that sources differ.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "desktop/managed/lanpair/dial.h"
#include "desktop/managed/lanpair/sockets.h"
#include "internal/lanpair/protocol.h"
#include "internal/lanpair/target_test_util.h"

namespace velora {
namespace {

lanpair::PrivateKey KeyOf(uint8_t fill) {
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  return *lanpair::PrivateKeyFromSeed(seed);
}

// A blocking TCP connection from `source` to 127.0.0.1:port, or -1.
int ConnectFrom(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections that send nothing, each opened again as soon as the gateway drops it.
class IdleFlood {
 public:
  IdleFlood(std::vector<std::string> sources, int port) : sources_(std::move(sources)), port_(port) {
    thread_ = std::thread([this] { Run(); });
  }
  ~IdleFlood() {
    stop_ = true;
    thread_.join();
  }
  int reopened() const { return reopened_; }

 private:
  void Run() {
    std::vector<pollfd> fds;
    for (const std::string& source : sources_) fds.push_back({ConnectFrom(source.c_str(), port_), POLLIN, 0});
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd >= 0 && fds[i].revents == 0) continue;
        ::close(fds[i].fd);
        fds[i].fd = ConnectFrom(sources_[i].c_str(), port_);
        fds[i].revents = 0;
        ++reopened_;
      }
    }
    for (const pollfd& p : fds) ::close(p.fd);
  }

  std::vector<std::string> sources_;
  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

// A pairing listener whose dial answers every target with one end of a socket pair.
struct PairingListener {
  lanpair::PrivateKey gateway_key = KeyOf(1);
  lanpair::PrivateKey visitor_key = KeyOf(2);
  lanpair::PairedTlsConfig server;
  lanpair::PairedTlsConfig client;
  std::atomic<int> handlers{0};
  int port = 0;
  std::function<void()> stop;

  PairingListener() {
    const lanpair::PublicKey visitor = lanpair::PublicKeyOf(visitor_key);
    server = *lanpair::ServerTLS(gateway_key, [visitor](const lanpair::PublicKey& k) { return k == visitor; });
    client = *lanpair::ClientTLS(visitor_key, lanpair::PublicKeyOf(gateway_key));
    Result<int> listener = ListenLANPair("tcp4", *netaddr::ParseIPAddr("127.0.0.1"), 0);
    EXPECT_TRUE(listener.ok());
    sockaddr_in at{};
    socklen_t len = sizeof at;
    ::getsockname(*listener, reinterpret_cast<sockaddr*>(&at), &len);
    port = ntohs(at.sin_port);
    auto dial = [](const Ctx&, const lanpair::DialRequest&) -> Result<std::shared_ptr<lanpair::PairConn>> {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) return Error::New("socketpair");
      ::close(pair[1]);
      return std::shared_ptr<lanpair::PairConn>(std::make_shared<lanpair::SocketConn>(pair[0], true));
    };
    stop = serveLANPairTCP(*listener, [this, dial](const Ctx& ctx, int fd, const std::function<void()>& authenticated) {
      ++handlers;
      (void)lanpair::Serve(ctx, fd, &server, dial, authenticated);
      --handlers;
    }, LANPairPeers::kAuthenticate);
  }
  ~PairingListener() { stop(); }

  // One visitor attempt from 127.0.0.1: whether the gateway accepted its request.
  bool VisitorServed() {
    const int fd = ConnectFrom("127.0.0.1", port);
    if (fd < 0) return false;
    Result<std::shared_ptr<lanpair::PairConn>> conn =
        lanpair::Open(Context::Background(), fd, &client, lanpair::TestTarget("tcp", "10.0.0.5", 80));
    if (!conn.ok()) return false;
    (*conn)->Abort();
    return true;
  }

  // Waits (bounded) until `count` handlers run, so that the flood holds its slots.
  bool WaitHandlers(int count) {
    for (int i = 0; i < 1000 && handlers < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return handlers >= count;
  }
};

constexpr int kAttempts = 40;
constexpr int kServedAtLeast = kAttempts * 95 / 100;

std::vector<std::string> Sources(int sources, int per_source) {
  std::vector<std::string> out;
  for (int s = 0; s < sources; ++s) {
    for (int i = 0; i < per_source; ++i) out.push_back("127.0.1." + std::to_string(s + 1));
  }
  return out;
}

TEST(LANPairAdmission, VisitorServedWhileOneSourceReopensIdleConnections) {
  PairingListener gateway;
  IdleFlood flood(Sources(1, kLANPairMaxHandlers), gateway.port);
  ASSERT_TRUE(gateway.WaitHandlers(kLANPairMaxUnauthenticatedPerSource));
  int served = 0;
  for (int i = 0; i < kAttempts; ++i) served += gateway.VisitorServed();
  EXPECT_GE(served, kServedAtLeast);
  EXPECT_GT(flood.reopened(), 0);  // the source's excess was being closed meanwhile
}

TEST(LANPairAdmission, FullListenerEndsItsOldestUnauthenticatedConnection) {
  // Enough sources, each under the per-source cap, to fill every slot.
  PairingListener gateway;
  const int sources = kLANPairMaxHandlers / kLANPairMaxUnauthenticatedPerSource;
  IdleFlood flood(Sources(sources, kLANPairMaxUnauthenticatedPerSource), gateway.port);
  ASSERT_TRUE(gateway.WaitHandlers(kLANPairMaxHandlers));
  int served = 0;
  for (int i = 0; i < kAttempts; ++i) served += gateway.VisitorServed();
  EXPECT_GE(served, kServedAtLeast);
}

}  // namespace
}  // namespace velora
