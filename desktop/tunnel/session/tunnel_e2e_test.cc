// The first whole tunnel: two network namespaces joined by a veth pair, the test peer
// (SSTP server, exit authenticator, its own TUN) in one, the real SstpClient with the
// PPP bridge and the per-connection network set-up in the other (user-space routing, so
// no system routes). The adapter comes up with the IPCP address and the MTU, pings pass
// both ways, megabytes cross the tunnel intact in both directions, and after the
// disconnect no adapter is left. The namespaces (and everything in them) go with the
// fixture, whether the test passes or fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "desktop/tunnel/session/ppp_bridge.h"
#include "desktop/tunnel/session/session_dns_proxy.h"
#include "desktop/tunnel/session/session_network.h"
#include "desktop/tunnel/sstp_client.h"
#include "testpeer/test_certificate.h"
#include "testpeer/test_peer.h"
#include "testsupport/netns.h"
#include "testsupport/test_servers.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using testsupport::VethPair;

constexpr char kClientTun[] = "vtun-c";
constexpr char kPeerTun[] = "vtun-p";
constexpr int kMtu = 1400;
constexpr size_t kTransferBytes = 8 << 20;

// A temporary folder removed with the object.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/velora-e2e-XXXXXX";
    path = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> data(size);
  std::mt19937 gen(seed);
  for (auto& b : data) b = static_cast<uint8_t>(gen());
  return data;
}

std::string Sha256Hex(std::span<const uint8_t> data) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> d{};
  SHA256(data.data(), data.size(), d.data());
  std::string hex;
  for (uint8_t b : d) hex += Sprintf("%02x", b);
  return hex;
}

int Socket(int timeout_s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
}

sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Sends `data` from a socket of namespace `from` to a listener at `to_ip` in namespace
// `to`; returns the SHA-256 of what the receiver got (empty on failure).
std::string Transfer(const testsupport::NetNs& from, const testsupport::NetNs& to, const std::string& to_ip,
                     const std::vector<uint8_t>& data) {
  int listener = -1;
  int port = 0;
  (void)to.RunInside([&] {
    listener = Socket(20);
    sockaddr_in a = Address(to_ip, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listener, 1) != 0) return;
    socklen_t len = sizeof(a);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  });
  if (port == 0) {
    ::close(listener);
    return "";
  }
  std::vector<uint8_t> received;
  std::thread receiver([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      received.insert(received.end(), buf.begin(), buf.begin() + n);
    }
    ::close(fd);
  });
  (void)from.RunInside([&] {
    const int fd = Socket(20);
    sockaddr_in a = Address(to_ip, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      size_t sent = 0;
      while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    ::close(fd);
  });
  receiver.join();
  ::close(listener);
  return Sha256Hex(received);
}

class TunnelEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and iproute2";
    auto pair = VethPair::Create("e2e");
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    veth_ = std::make_unique<VethPair>(std::move(*pair));
    namespaces_ = {veth_->a->name(), veth_->b->name()};
    cert_ = dir_.path + "/server.pem";
    key_ = dir_.path + "/server.key";
    ASSERT_TRUE(testpeer::WriteSelfSignedCertificate(veth_->a_addr, cert_, key_).ok());
  }

  void TearDown() override {
    if (client_) (void)client_->Disconnect();
    if (runner_.joinable()) runner_.join();
    if (peer_) peer_->Stop();
    peer_.reset();
    client_.reset();
    network_.reset();
    veth_.reset();  // deletes both namespaces with every device inside
    for (const std::string& name : namespaces_) {
      EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name)) << name << " outlived the test";
    }
  }

  void StartPeer(bool ipv6 = false, const std::string& listen = "") {
    testpeer::TestPeerOptions options;
    options.ipv6 = ipv6;
    options.cert_file = cert_;
    options.key_file = key_;
    options.listen_address = listen.empty() ? veth_->a_addr : listen;
    options.username = "alice";
    options.password = "s3cret!";
    options.tun_name = kPeerTun;
    options.mtu = kMtu;
    auto started = veth_->a->CallInside<std::unique_ptr<testpeer::TestPeer>>(
        [&] { return testpeer::TestPeer::Start(options); });
    ASSERT_TRUE(started.ok()) << started.error().message();
    peer_ = std::move(*started);
  }

  // `dnsUpstream` set: system routes on and the DNS proxy on 127.0.0.1:53 asking it.
  // `ipv6` asks for tunnel IPv6; `server` replaces the peer's IPv4 address.
  void StartClient(const std::string& dnsUpstream = "", bool ipv6 = false, const std::string& server = "",
                   bool manage_ipv6 = false) {
    auto config = std::make_shared<Config>(DefaultConfig());
    config->ServerHost = server.empty() ? veth_->a_addr : server;
    config->ManageIPv6 = manage_ipv6;
    config->ServerPort = peer_->port();
    config->Username = "alice";
    config->Password = "s3cret!";
    config->VerifyCert = true;
    config->CACertFile = cert_;
    config->Timeout = 10;
    config->TunInterface = kClientTun;
    config->MTU = kMtu;
    config->UserspaceRouting = true;
    config->EnableIPv6 = ipv6;
    config->DNS = {};
    config->MaxReconnectTries = 1;
    SessionNetworkServices services = SessionNetworkServices::Inert();
    std::shared_ptr<SessionDnsProxy> dns;
    auto log = std::make_shared<TunnelLog>();
    if (!dnsUpstream.empty()) {
      config->UserspaceRouting = false;
      config->DnsProxyConfig.Enabled = true;
      config->DnsProxyConfig.DefaultGroup = "cn";
      config->DnsProxyConfig.LocalUpstreams = {{"", "", dnsUpstream, "udp", 5, ""}};
      DnsProxyOptions proxyOptions;
      proxyOptions.remotePolicies = [](const Ctx&, const DnsProxyConfig&) -> Result<std::vector<dnspolicy::DnsPolicy>> {
        return std::vector<dnspolicy::DnsPolicy>{};
      };
      dns = std::make_shared<SessionDnsProxy>(config, log, services.dns, proxyOptions);
      services.dns = dns;
    }
    config_ = config;
    dns_ = dns;
    TunnelConfig tunnel = TunnelConfigFrom(*config);
    tunnel.fallback_resolvers = {};

    adapter_ = std::make_shared<SessionAdapter>();
    network_ = std::make_shared<SessionNetwork>(config, adapter_, log, services);
    SstpClientOptions options;
    options.hooks = TunnelHooks::Inert();
    options.hooks.network = network_;
    if (dns) options.hooks.dns = dns;
    PppBridgeOptions bridge;
    bridge.settings = PPPSettings{config->Username, config->Password, std::chrono::seconds(10)};
    bridge.log = log;
    bridge.adapter = adapter_;
    options.ppp_factory = NewPppBridgeFactory(bridge);
    client_ = SstpClient::NewSstpClientFromConfig(tunnel, std::move(options));
    network_->Attach(client_);
    // Every task of the client starts from this thread, so all of them, the adapter and
    // the sockets belong to the client's namespace.
    ASSERT_TRUE(veth_->b->RunInside([&] {
      runner_ = std::thread([client = client_, this] {
        connect_error_ = client->Connect();
        if (!connect_error_) (void)client->RunContext(Context::Background());
      });
    }).ok());
  }

  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);  // polling a condition under a deadline
    }
    return true;
  }

  std::string InB(const std::vector<std::string>& argv, bool* ok = nullptr) {
    std::string out;
    Error err = veth_->b->Exec(argv, &out);
    if (ok) *ok = err.ok();
    return out;
  }

  TempDir dir_;
  std::string cert_, key_;
  std::unique_ptr<VethPair> veth_;
  std::vector<std::string> namespaces_;
  std::unique_ptr<testpeer::TestPeer> peer_;
  std::shared_ptr<SessionAdapter> adapter_;
  std::shared_ptr<SessionNetwork> network_;
  std::shared_ptr<SstpClient> client_;
  std::shared_ptr<Config> config_;
  std::shared_ptr<SessionDnsProxy> dns_;
  std::thread runner_;
  Error connect_error_;
};

TEST_F(TunnelEndToEndTest, PingAndTransferBothWaysThenDisconnect) {
  StartPeer();
  StartClient();
  ASSERT_TRUE(peer_->WaitFor([](const testpeer::TestPeerStatus& s) { return s.forwarding || s.ended; }, 30s));
  ASSERT_TRUE(peer_->status().forwarding) << peer_->status().error;
  ASSERT_TRUE(WaitUntil([&] { return adapter_->Current() != nullptr; }, 20s)) << connect_error_.message();
  EXPECT_TRUE(client_->IsConnected());
  EXPECT_TRUE(WaitUntil([&] { return client_->Status().Status == "connected"; }, 10s)) << client_->Status().Status;
  EXPECT_FALSE(network_->networkConfigured());  // user-space routing: no system change

  // The adapter carries the IPCP address as a point-to-point pair and the MTU.
  const std::string link = InB({"ip", "-o", "-4", "addr", "show", "dev", kClientTun});
  EXPECT_NE(link.find("inet 10.0.0.2 peer 10.0.0.1/32"), std::string::npos) << link;
  const std::string mtu = InB({"ip", "-o", "link", "show", "dev", kClientTun});
  EXPECT_NE(mtu.find("mtu 1400"), std::string::npos) << mtu;
  EXPECT_NE(mtu.find("UP"), std::string::npos) << mtu;

  bool ok = false;
  std::string out = InB({"ping", "-c", "3", "-i", "0.2", "-W", "5", "10.0.0.1"}, &ok);
  EXPECT_TRUE(ok) << out;
  std::string peer_out;
  EXPECT_TRUE(veth_->a->Exec({"ping", "-c", "3", "-i", "0.2", "-W", "5", "10.0.0.2"}, &peer_out).ok()) << peer_out;

  const std::vector<uint8_t> up = Pattern(kTransferBytes, 1);
  EXPECT_EQ(Transfer(*veth_->b, *veth_->a, "10.0.0.1", up), Sha256Hex(up));
  const std::vector<uint8_t> down = Pattern(kTransferBytes, 2);
  EXPECT_EQ(Transfer(*veth_->a, *veth_->b, "10.0.0.2", down), Sha256Hex(down));
  EXPECT_GT(peer_->status().packets_in, kTransferBytes / kMtu);

  ASSERT_TRUE(client_->Disconnect().ok());
  runner_.join();
  EXPECT_EQ(client_->Status().Status, "disconnected");
  EXPECT_EQ(adapter_->Current(), nullptr);
  InB({"ip", "link", "show", "dev", kClientTun}, &ok);
  EXPECT_FALSE(ok) << "the client's adapter outlived the disconnect";
  EXPECT_TRUE(peer_->WaitFor([](const testpeer::TestPeerStatus& s) { return s.ended; }, 10s));
  EXPECT_TRUE(peer_->status().error.empty()) << peer_->status().error;
}

// A client that comes back after losing its uplink never ended its old session; the
// peer, like a server, serves the new connection and drops the old session.
TEST_F(TunnelEndToEndTest, PeerServesANewConnectionWhileTheOldSessionLives) {
  StartPeer();
  StartClient();
  ASSERT_TRUE(peer_->WaitFor([](const testpeer::TestPeerStatus& s) { return s.forwarding || s.ended; }, 30s));
  ASSERT_TRUE(peer_->status().forwarding) << peer_->status().error;

  bool ok = false;
  const std::string out =
      InB({"sh", "-c",
           Sprintf("timeout 15 openssl s_client -brief -connect %s:%d </dev/null 2>&1", veth_->a_addr, peer_->port())},
          &ok);
  EXPECT_NE(out.find("CONNECTION ESTABLISHED"), std::string::npos) << out;
  EXPECT_TRUE(peer_->WaitFor([](const testpeer::TestPeerStatus& s) { return s.sessions >= 2; }, 10s))
      << peer_->status().sessions;
}

// IPv6 through the tunnel: the peer offers IPv6 in the HTTP switch and runs IPv6CP and
// the router advertisement; the client's adapter takes the negotiated address as a
// /128 and IPv6 pings pass both ways (the test routes the peer's address itself, as
// user-space routing installs no system routes).
TEST_F(TunnelEndToEndTest, IPv6ThroughTheTunnel) {
  StartPeer(/*ipv6=*/true);
  StartClient("", /*ipv6=*/true);
  ASSERT_TRUE(peer_->WaitFor([](const testpeer::TestPeerStatus& s) { return s.ipv6 || s.ended; }, 30s));
  ASSERT_TRUE(peer_->status().ipv6) << peer_->status().error;
  ASSERT_TRUE(WaitUntil([&] { return adapter_->Current() != nullptr && !adapter_->Current()->localIPv6().empty(); },
                        20s))
      << connect_error_.message();
  const std::string address = adapter_->Current()->localIPv6();
  EXPECT_EQ(address.rfind("fdab:739c:8061:", 0), 0u) << address;
  const std::string link = InB({"ip", "-o", "-6", "addr", "show", "dev", kClientTun});
  EXPECT_NE(link.find("inet6 " + address + "/128"), std::string::npos) << link;
  EXPECT_NE(link.find("nodad"), std::string::npos) << link;

  bool ok = false;
  InB({"ip", "-6", "route", "add", "fdab:739c:8061::1/128", "dev", kClientTun}, &ok);
  ASSERT_TRUE(ok);
  std::string out = InB({"ping", "-6", "-c", "3", "-i", "0.2", "-W", "5", "fdab:739c:8061::1"}, &ok);
  EXPECT_TRUE(ok) << out;
  std::string peer_out;
  EXPECT_TRUE(veth_->a->Exec({"ping", "-6", "-c", "3", "-i", "0.2", "-W", "5", address}, &peer_out).ok()) << peer_out;

  ASSERT_TRUE(client_->Disconnect().ok());
  runner_.join();
  EXPECT_EQ(adapter_->Current(), nullptr);
  EXPECT_TRUE(peer_->WaitFor([](const testpeer::TestPeerStatus& s) { return s.ended; }, 10s));
}

// The native-IPv6 leak guard over a live tunnel, with IPv6 on the link between client and
// server: over an IPv4 transport the persistent table blocks IPv6 beside the tunnel;
// over an IPv6 transport the owner-bound table lets only the SSTP connection pass. The
// tunnel keeps carrying traffic in both cases, and removing the guard opens IPv6 again.
TEST_F(TunnelEndToEndTest, LeakGuardBesideTheTunnelOverBothTransports) {
  const std::string server_v6 = "2001:db8:e2e::1";
  const std::string client_v6 = "2001:db8:e2e::2";
  ASSERT_TRUE(veth_->a->Exec({"ip", "-6", "addr", "add", server_v6 + "/64", "dev", veth_->a_dev, "nodad"}).ok());
  ASSERT_TRUE(veth_->b->Exec({"ip", "-6", "addr", "add", client_v6 + "/64", "dev", veth_->b_dev, "nodad"}).ok());
  const std::string v6_cert = dir_.path + "/server6.pem", v6_key = dir_.path + "/server6.key";
  ASSERT_TRUE(testpeer::WriteSelfSignedCertificate(server_v6, v6_cert, v6_key).ok());

  for (const bool ipv6_transport : {false, true}) {
    SCOPED_TRACE(ipv6_transport ? "IPv6 transport" : "IPv4 transport");
    if (ipv6_transport) {
      cert_ = v6_cert;
      key_ = v6_key;
    }
    StartPeer(false, ipv6_transport ? server_v6 : "");
    StartClient("", false, ipv6_transport ? server_v6 : "", /*manage_ipv6=*/true);
    ASSERT_TRUE(peer_->WaitFor([](const testpeer::TestPeerStatus& s) { return s.forwarding || s.ended; }, 30s));
    ASSERT_TRUE(peer_->status().forwarding) << peer_->status().error;
    ASSERT_TRUE(WaitUntil([&] { return client_->Status().Status == "connected"; }, 20s)) << connect_error_.message();

    NetworkManager& manager = *network_->networkManager();
    EXPECT_EQ(manager.legacyTransport() != nullptr, ipv6_transport);
    manager.ipv6Seams.windowsIPv6StatePath = dir_.path + "/Corvel/windows-ipv6-guard-v1.json";
    Error installed, checked;
    ASSERT_TRUE(veth_->b->RunInside([&] {
      installed = manager.installWindowsIPv6Guard();
      checked = manager.checkWindowsIPv6Guard();
    }).ok());
    ASSERT_TRUE(installed.ok()) << installed.message();
    EXPECT_TRUE(checked.ok()) << checked.message();
    EXPECT_EQ(std::filesystem::exists(manager.ipv6Seams.windowsIPv6StatePath), !ipv6_transport);

    bool ok = true;
    InB({"ping", "-6", "-c", "1", "-W", "1", server_v6}, &ok);
    EXPECT_FALSE(ok) << "native IPv6 passed the guard";
    std::string out = InB({"ping", "-c", "2", "-i", "0.2", "-W", "5", "10.0.0.1"}, &ok);
    EXPECT_TRUE(ok) << "the tunnel stopped carrying traffic: " << out;

    Error recovered;
    ASSERT_TRUE(veth_->b->RunInside([&] { recovered = manager.recoverWindowsIPv6Guard(); }).ok());
    EXPECT_TRUE(recovered.ok()) << recovered.message();
    EXPECT_FALSE(std::filesystem::exists(manager.ipv6Seams.windowsIPv6StatePath));
    std::string tables = InB({"nft", "list", "tables"});
    EXPECT_EQ(tables, "") << tables;
    out = InB({"ping", "-6", "-c", "1", "-W", "2", server_v6}, &ok);
    EXPECT_TRUE(ok) << out;

    ASSERT_TRUE(client_->Disconnect().ok());
    runner_.join();
    peer_->Stop();
    peer_.reset();
    client_.reset();
    network_.reset();
  }
}

// A connection with the DNS proxy: names asked in the client's namespace at 127.0.0.1:53
// are answered by a resolver on the far side of the tunnel, and the disconnect stops
// the proxy (its port is free again).
TEST_F(TunnelEndToEndTest, DnsProxyAnswersThroughTheTunnelUntilDisconnect) {
  StartPeer();
  StartClient("10.0.0.1:53");
  ASSERT_TRUE(peer_->WaitFor([](const testpeer::TestPeerStatus& s) { return s.forwarding || s.ended; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return client_->Status().Status == "connected"; }, 20s)) << connect_error_.message();
  auto responder = testsupport::TestDnsResponder::Start(*veth_->a, "10.0.0.1", {{"site.test", "192.0.2.44"}});
  ASSERT_TRUE(responder.ok()) << responder.error().message();
  EXPECT_TRUE(network_->networkConfigured());
  EXPECT_EQ(dns_->ListenAddress(), "127.0.0.1:53");
  EXPECT_EQ(config_->DNS, std::vector<std::string>{"127.0.0.1"});

  const std::string answer = InB({"dig", "+short", "+time=2", "+tries=1", "@127.0.0.1", "site.test", "A"});
  EXPECT_NE(answer.find("192.0.2.44"), std::string::npos) << answer;
  EXPECT_FALSE((*responder)->peers().empty());  // asked over the tunnel, from 10.0.0.2
  dns_->LoadRemotePoliciesAfterHealthCheck();

  ASSERT_TRUE(client_->Disconnect().ok());
  runner_.join();
  EXPECT_EQ(dns_->ListenAddress(), "");
  bool ok = false;
  const std::string after = InB({"dig", "+short", "+time=1", "+tries=1", "@127.0.0.1", "site.test", "A"}, &ok);
  EXPECT_EQ(after.find("192.0.2.44"), std::string::npos) << after;
}

}  // namespace
}  // namespace velora
