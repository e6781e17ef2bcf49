// End to end in namespaces: a visitor, the link that stands for the tunnel, a paired
// gateway and a LAN host. The visitor's loopback forwards reach a TCP and a UDP service
// on the LAN host through the pair relay; half-close passes both ways; a lapsed lease
// closes the LAN connection; a stop with reset sends one reset per visitor connection;
// each refused attempt is written to the log of both sides.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "desktop/foundation/lan_pair_config.h"
#include "desktop/managed/lanpair/dial.h"
#include "desktop/managed/lanpair/paired_gateway.h"
#include "desktop/managed/lanpair/sockets.h"
#include "desktop/managed/lanpair/visitor.h"
#include "desktop/managed/lanpair/lan_pair_test_util.h"
#include "desktop/managed/lanpair/pair_refusal.h"
#include "testsupport/netns.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNs;
using lanpairtest::Echo;
using lanpairtest::EchoServer;
using lanpairtest::Link;

constexpr uint16_t kPairPort = 5000;
constexpr uint16_t kLocalPort = 18080;
constexpr uint16_t kServicePort = 8080;

netaddr::IPAddr LanAddr(const char* text) { return *netaddr::ParseIPAddr(text); }

// The route owner of the visitor, recording what it was asked.
struct RecordingRouteOwner : LANPairRouteOwner {
  std::vector<std::string> applied;
  std::vector<std::string> protected_addresses;
  bool started = false, stopped = false;
  Error Recover() override { return {}; }
  Error Start(const std::string&, const std::string&, const std::string&, const std::vector<std::string>& p) override {
    started = true;
    protected_addresses = p;
    return {};
  }
  Error Apply(const Ctx&, const std::vector<std::string>& prefixes) override {
    applied = prefixes;
    return {};
  }
  Error Stop() override {
    stopped = true;
    return {};
  }
};

// A device's log: the lines written at info level or above.
struct RecordedLog {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<const TunnelLog> log = std::make_shared<const TunnelLog>(
      [this](TunnelLogLevel, std::string_view, const std::string& line) {
        std::lock_guard lock(mu);
        lines.push_back(line);
      },
      TunnelLogLevel::kInfo);
  // Waits (at most 5 s) for a line that holds every one of `parts`.
  bool WaitFor(const std::vector<std::string>& parts) {
    for (int i = 0; i < 250; ++i) {
      {
        std::lock_guard lock(mu);
        for (const std::string& line : lines) {
          bool all = true;
          for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
          if (all) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return lines.size();
  }
  std::string Text() {
    std::lock_guard lock(mu);
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
  }
};

class LanPairNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and iproute2";
    visitor_ = NetNs::Create("lpv").value();
    gateway_ = NetNs::Create("lpg").value();
    lan_ = NetNs::Create("lpl").value();
    const std::string tag = std::to_string(::getpid() % 100000);
    Link(*visitor_, "10.8.0.1/24", *gateway_, "10.8.0.2/24", "lpt" + tag);
    Link(*gateway_, "192.168.50.1/24", *lan_, "192.168.50.10/24", "lpn" + tag);

    // The LAN host's services.
    ASSERT_FALSE(lan_->RunInside([&] {
      echo_.listener = *ListenLANPair("tcp4", LanAddr("192.168.50.10"), kServicePort);
      ::fcntl(echo_.listener, F_SETFL, 0);
      udp_echo_ = *ListenLANPair("udp4", LanAddr("192.168.50.10"), kServicePort);
      ::fcntl(udp_echo_, F_SETFL, 0);
    }));
    echo_.Start();
    udp_thread_ = std::thread([this] {
      char buf[70000];
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const long n = ::recvfrom(udp_echo_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 || len == 0) return;  // shut down
        ::sendto(udp_echo_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });

    // The paired gateway, listening on its tunnel address.
    const lanpair::PrivateKey gateway_key = *lanpair::PrivateKeyFromSeed(std::vector<uint8_t>(32, 21));
    visitor_key_ = *lanpair::PrivateKeyFromSeed(std::vector<uint8_t>(32, 22));
    const lanpair::PublicKey visitor_pub = lanpair::PublicKeyOf(visitor_key_);
    gateway_pub_ = formatLANPairPublicKey(lanpair::PublicKeyOf(gateway_key));
    PairedGatewaySettings settings;
    settings.sources = {*netaddr::ParseIPPrefix("10.8.0.0/24")};
    settings.published = {"192.168.50.0/24"};
    settings.grants = {{LanAddr("192.168.50.10"), kServicePort, 6}, {LanAddr("192.168.50.10"), kServicePort, 17}};
    PairedGatewayEnv env;
    env.lanInterfaceUp = [] { return true; };
    env.directRoute = [](const netaddr::IPAddr&) { return true; };
    env.dialLAN = [](const Ctx& ctx, const std::string& network, const netaddr::IPAddr& address, uint16_t port) {
      return DialLANPair(ctx, network, address, port, nullptr);
    };
    env.log = gateway_log_.log;
    auto tls = *lanpair::ServerTLS(gateway_key, [visitor_pub](const lanpair::PublicKey& k) { return k == visitor_pub; });
    gateway = std::make_unique<pairedLANGateway>(settings, tls, env);
    ASSERT_FALSE(gateway_->RunInside([&] {
      const int index = static_cast<int>(::if_nametoindex(("lpt" + std::to_string(::getpid() % 100000) + "b").c_str()));
      EXPECT_FALSE(gateway->listen("tcp4", LanAddr("10.8.0.2"), kPairPort, lanPairInterfaceControl(index)));
    }));

    // The visitor.
    route_ = std::make_shared<RecordingRouteOwner>();
    runtime_ = std::make_unique<lanPairVisitorRuntime>(route_);
    LANPairVisitorConfig config = VisitorConfig(kLocalPort, gateway_pub_);
    config.Forwards.push_back({"udp", kLocalPort, "192.168.50.10:8080"});
    StartVisitor(*runtime_, config, visitor_key_, "10.8.0.1");
  }

  LANPairVisitorConfig VisitorConfig(uint16_t local_port, const std::string& gateway_key) {
    LANPairVisitorConfig config;
    config.Enabled = true;
    config.GatewayEndpoint = "10.8.0.2:5000";
    config.GatewayPublicKey = gateway_key;
    config.Forwards = {{"tcp", local_port, "192.168.50.10:8080"}};
    return config;
  }

  // Starts a visitor in the visitor namespace from `local_ipv4`, logging to visitor_log_.
  void StartVisitor(lanPairVisitorRuntime& runtime, const LANPairVisitorConfig& config, const lanpair::PrivateKey& key,
                    const std::string& local_ipv4) {
    ASSERT_FALSE(visitor_->RunInside([&] {
      LANPairVisitorSession session;
      session.local_ipv4 = local_ipv4;
      session.tun_name = "lpt" + std::to_string(::getpid() % 100000) + "a";
      session.tun_index = static_cast<int>(::if_nametoindex(session.tun_name.c_str()));
      session.server_transport = "203.0.113.7";
      session.identity = key;
      session.session_current = [] { return true; };
      session.log = visitor_log_.log;
      Error err = startLANPairVisitor(runtime, config, session);
      EXPECT_FALSE(err) << err.message();
    }));
  }

  void TearDown() override {
    if (runtime_) (void)runtime_->stop();
    if (gateway) gateway->close();
    if (udp_echo_ >= 0) ::shutdown(udp_echo_, SHUT_RDWR);
    if (udp_thread_.joinable()) udp_thread_.join();
    if (udp_echo_ >= 0) ::close(udp_echo_);
  }

  void Lease(Clock::duration for_how_long) {
    gateway->leases().update({{"192.168.50.0/24", {"route-1", 1}}}, Clock::now() + for_how_long);
  }

  // A connection to the visitor's loopback forward, made inside the visitor namespace.
  int ConnectForward() {
    int fd = -1;
    EXPECT_FALSE(visitor_->RunInside([&] { EXPECT_EQ(ConnectLocal(SOCK_STREAM, &fd), 0); }));
    return fd;
  }

  // A socket of `type` connected to the forward's loopback port (from the calling
  // thread's namespace), with a receive limit: connect's result.
  static int ConnectLocal(int type, int* fd) { return lanpairtest::ConnectLoopback(type, kLocalPort, fd); }

  RecordedLog gateway_log_, visitor_log_;
  std::unique_ptr<NetNs> visitor_, gateway_, lan_;
  EchoServer echo_;
  int udp_echo_ = -1;
  std::thread udp_thread_;
  lanpair::PrivateKey visitor_key_{};
  std::string gateway_pub_;
  std::unique_ptr<pairedLANGateway> gateway;
  std::shared_ptr<RecordingRouteOwner> route_;
  std::unique_ptr<lanPairVisitorRuntime> runtime_;
};

TEST_F(LanPairNetns, TcpForwardWithHalfCloseBothWays) {
  EXPECT_EQ(route_->applied, std::vector<std::string>{"10.8.0.2/32"});
  EXPECT_EQ(route_->protected_addresses, std::vector<std::string>{"203.0.113.7"});
  // Without a lease the relay is denied and the local connection closed.
  const int denied = ConnectForward();
  char byte;
  EXPECT_LE(::recv(denied, &byte, 1, 0), 0);
  ::close(denied);

  Lease(30s);
  const int fd = ConnectForward();
  EXPECT_EQ(Echo(fd, "hello through the pair"), "hello through the pair");
  // Our half-close reaches the LAN service, whose own half-close comes back.
  const std::string tail(100000, 't');
  ASSERT_EQ(::send(fd, tail.data(), tail.size(), MSG_NOSIGNAL), static_cast<long>(tail.size()));
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  std::string got;
  char buf[65536];
  for (;;) {
    const long n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      EXPECT_EQ(n, 0);  // an orderly end, not a reset
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, tail);
  ::close(fd);
}

TEST_F(LanPairNetns, UdpForward) {
  Lease(30s);
  ASSERT_FALSE(visitor_->RunInside([&] {
    int fd = -1;
    ASSERT_EQ(ConnectLocal(SOCK_DGRAM, &fd), 0);
    for (const std::string& text : std::vector<std::string>{"one", "", std::string(30000, 'u')}) {
      ASSERT_EQ(::send(fd, text.data(), text.size(), 0), static_cast<long>(text.size()));
      char buf[70000];
      const long n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_EQ(n, static_cast<long>(text.size()));
      EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), text);
    }
    ::close(fd);
  }));
}

TEST_F(LanPairNetns, LapsedLeaseClosesTheLanConnection) {
  Lease(30s);
  const int fd = ConnectForward();
  EXPECT_EQ(Echo(fd, "before"), "before");
  const int ended_before = echo_.ended.load();
  Lease(300ms);  // the last acknowledgement; none follows
  // No renewal: at the deadline the LAN connection is closed and the relay ends.
  char byte;
  const auto start = Clock::now();
  EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
  EXPECT_LT(Clock::now() - start, 4500ms);
  for (int i = 0; i < 100 && echo_.ended.load() == ended_before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(echo_.ended.load(), ended_before + 1);
  ::close(fd);
}

TEST_F(LanPairNetns, StopWithResetSendsOneResetPerVisitorConnection) {
  Lease(30s);
  // Watch the tunnel link from the visitor's side for resets from the pairing port.
  int watch = -1;
  ASSERT_FALSE(visitor_->RunInside([&] { watch = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP)); }));
  ASSERT_GE(watch, 0);
  const int first = ConnectForward();
  const int second = ConnectForward();
  EXPECT_EQ(Echo(first, "a"), "a");
  EXPECT_EQ(Echo(second, "b"), "b");
  std::shared_ptr<pairedLANGatewayResets> window = gateway->abortTransports();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->pending(), 2u);
  int resets = 0;
  const auto until = Clock::now() + 1s;
  while (Clock::now() < until) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    uint8_t packet[2048];
    const long n = ::recv(watch, packet, sizeof packet, 0);
    if (n < static_cast<long>(sizeof(iphdr) + sizeof(tcphdr))) continue;
    const auto* ip = reinterpret_cast<const iphdr*>(packet);
    if (ip->protocol != IPPROTO_TCP) continue;
    const auto* tcp = reinterpret_cast<const tcphdr*>(packet + ip->ihl * 4);
    if (ntohs(tcp->source) == kPairPort && tcp->rst && ip->saddr == inet_addr("10.8.0.2")) ++resets;
  }
  ::close(watch);
  EXPECT_EQ(resets, 2);
  // The visitor's local connections end with their relays.
  char byte;
  EXPECT_LE(::recv(first, &byte, 1, 0), 0);
  EXPECT_LE(::recv(second, &byte, 1, 0), 0);
  ::close(first);
  ::close(second);
  // Later relays are refused: no transport can be added any more.
  const int late = ConnectForward();
  EXPECT_LE(::recv(late, &byte, 1, 0), 0);
  ::close(late);
}

TEST_F(LanPairNetns, StopLeavesNothing) {
  ASSERT_FALSE(runtime_->stop());
  EXPECT_TRUE(route_->stopped);
  ASSERT_FALSE(visitor_->RunInside([&] {
    int fd = -1;
    EXPECT_NE(ConnectLocal(SOCK_STREAM, &fd), 0);  // listener gone
    ::close(fd);
  }));
}

// Each refused attempt is in the log of both devices: who (the visitor's address on the
// gateway; the gateway and the service on the visitor) and why.
TEST_F(LanPairNetns, RefusedAttemptsAreLoggedOnBothSides) {
  const std::string tag = std::to_string(::getpid() % 100000);
  // A second address on the visitor's side of the tunnel that is no allowed source.
  ASSERT_FALSE(visitor_->Exec({"ip", "addr", "add", "10.9.0.1/32", "dev", "lpt" + tag + "a"}));
  ASSERT_FALSE(gateway_->Exec({"ip", "route", "add", "10.9.0.1/32", "dev", "lpt" + tag + "b"}));
  const lanpair::PrivateKey stranger = *lanpair::PrivateKeyFromSeed(std::vector<uint8_t>(32, 23));
  const std::string other_gateway = formatLANPairPublicKey(lanpair::PublicKeyOf(stranger));
  struct Case {
    const char* name;
    std::function<void()> prepare;   // before the attempt
    lanpair::PrivateKey key;         // the visitor's identity
    std::string local_ipv4;          // the visitor's source
    std::string gateway_key;         // the key the visitor pins
    std::vector<std::string> gateway_line;
    std::vector<std::string> visitor_line;
  };
  const std::vector<Case> cases = {
      {"no approval", [] {}, visitor_key_, "10.8.0.1", gateway_pub_,
       {"10.8.0.1:", "192.168.50.10:8080", "no current approval"},
       {"10.8.0.2:5000", "192.168.50.10:8080", "the gateway refused the service"}},
      {"expired approval",
       [this] {
         Lease(200ms);
         std::this_thread::sleep_for(400ms);  // lapsed, not yet replaced
       },
       visitor_key_, "10.8.0.1", gateway_pub_, {"10.8.0.1:", "192.168.50.10:8080", "approval has expired"},
       {"10.8.0.2:5000", "192.168.50.10:8080", "the gateway refused the service"}},
      {"visitor key not listed", [this] { Lease(30s); }, stranger, "10.8.0.1", gateway_pub_,
       {"10.8.0.1:", "visitor's key is not on this gateway's list"},
       {"10.8.0.2:5000", "192.168.50.10:8080", "handshake did not complete"}},
      {"gateway key not the pinned one", [this] { Lease(30s); }, visitor_key_, "10.8.0.1", other_gateway,
       {"10.8.0.1:", "handshake did not complete"},
       {"10.8.0.2:5000", "192.168.50.10:8080", "gateway's key is not the configured one"}},
      {"source not allowed", [this] { Lease(30s); }, visitor_key_, "10.9.0.1", gateway_pub_,
       {"10.9.0.1:", "not an allowed source"}, {"10.8.0.2:5000", "192.168.50.10:8080", "handshake did not complete"}},
  };
  uint16_t port = kLocalPort + 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto runtime = std::make_unique<lanPairVisitorRuntime>(std::make_shared<RecordingRouteOwner>());
    StartVisitor(*runtime, VisitorConfig(port, c.gateway_key), c.key, c.local_ipv4);
    int fd = -1;
    ASSERT_FALSE(visitor_->RunInside([&] { EXPECT_EQ(lanpairtest::ConnectLoopback(SOCK_STREAM, port, &fd), 0); }));
    char byte;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << "the refused relay closes the local connection";
    ::close(fd);
    EXPECT_TRUE(gateway_log_.WaitFor(c.gateway_line)) << gateway_log_.Text();
    EXPECT_TRUE(visitor_log_.WaitFor(c.visitor_line)) << visitor_log_.Text();
    EXPECT_FALSE(runtime->stop());
    ++port;
  }
  // A relay that opens writes no refusal on either side.
  const size_t gateway_lines = gateway_log_.Count(), visitor_lines = visitor_log_.Count();
  const int fd = ConnectForward();
  EXPECT_EQ(Echo(fd, "admitted"), "admitted");
  ::close(fd);
  EXPECT_EQ(gateway_log_.Count(), gateway_lines) << gateway_log_.Text();
  EXPECT_EQ(visitor_log_.Count(), visitor_lines) << visitor_log_.Text();
}

}  // namespace
}  // namespace velora
