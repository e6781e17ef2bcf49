// The PPP client inside SstpClient against the exit's server side over real loopback
// TLS: the test peer runs the HTTP switch, the SSTP reader, the Call-Connect-Ack, the
// authenticator session and the crypto binding check; the client runs its own SSTP
// layer with PPPManager plugged in through the bridge.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/tunnel/io_errors.h"
#include "desktop/tunnel/session/ppp_bridge.h"
#include "desktop/tunnel/sstp_client.h"
#include "desktop/tunnel/tunnel_test_support.h"
#include "testpeer/test_peer.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using tunneltest::FakeNetwork;
using tunneltest::TestPki;

struct Harness {
  explicit Harness(const std::string& password) {
    testpeer::TestPeerOptions peer_options;
    peer_options.cert_file = pki.server_cert_file();
    peer_options.key_file = pki.server_key_file();
    peer_options.username = "CORP\\alice";
    peer_options.password = "s3cret!";
    auto started = testpeer::TestPeer::Start(peer_options);
    EXPECT_TRUE(started.ok()) << started.error().message();
    peer = std::move(*started);

    TunnelConfig config;
    config.server_host = "localhost";
    config.server_port = peer->port();
    config.ca_cert_file = pki.ca_file();
    config.username = "CORP\\alice";
    config.password = password;
    config.timeout = 5;
    config.fallback_resolvers = {};
    config.max_reconnect_tries = 1;

    SstpClientOptions options;
    options.hooks = TunnelHooks::Inert();
    options.hooks.network = network;
    PppBridgeOptions bridge;
    bridge.settings = PPPSettings{config.username, config.password, std::chrono::seconds(5)};
    bridge.log = std::make_shared<TunnelLog>();
    auto links = links_;
    auto factory = NewPppBridgeFactory(bridge);
    options.ppp_factory = [links, factory](SstpChannel* channel) {
      auto link = factory(channel);
      std::lock_guard<std::mutex> lock(links->mu);
      links->list.push_back(link);
      return link;
    };
    client = SstpClient::NewSstpClientFromConfig(config, std::move(options));
  }
  ~Harness() {
    (void)client->Disconnect();
    if (runner.joinable()) runner.join();
  }
  void ConnectAndRun() {
    ASSERT_TRUE(client->Connect().ok());
    runner = std::thread([c = client] { (void)c->RunContext(Context::Background()); });
  }
  // The link of the first connection (the client made one at construction too).
  std::shared_ptr<PppLink> FirstConnectionLink() {
    std::lock_guard<std::mutex> lock(links_->mu);
    return links_->list.front();
  }

  struct Links {
    std::mutex mu;
    std::vector<std::shared_ptr<PppLink>> list;
  };
  TestPki pki;
  std::unique_ptr<testpeer::TestPeer> peer;
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  std::shared_ptr<Links> links_ = std::make_shared<Links>();
  std::shared_ptr<SstpClient> client;
  std::thread runner;
};

TEST(PppBridgeTest, NegotiatesWithTheExitsAuthenticatorOverLoopbackTls) {
  Harness h("s3cret!");
  h.ConnectAndRun();
  ASSERT_TRUE(h.peer->WaitFor([](const testpeer::TestPeerStatus& s) { return s.forwarding || s.ended; }, 20s));
  testpeer::TestPeerStatus status = h.peer->status();
  EXPECT_TRUE(status.authenticated);
  EXPECT_TRUE(status.bound);
  EXPECT_TRUE(status.forwarding) << status.error;
  for (int i = 0; i < 200 && h.network->setups.load() == 0; ++i) std::this_thread::sleep_for(25ms);  // polled with a deadline
  EXPECT_EQ(h.network->setups.load(), 1);
  PppAddresses addresses = h.FirstConnectionLink()->Addresses();
  EXPECT_EQ(addresses.local_ipv4, "10.0.0.2");
  EXPECT_EQ(addresses.peer_ipv4, "10.0.0.1");
  EXPECT_EQ(addresses.dns, std::vector<std::string>{"10.0.0.53"});
  EXPECT_TRUE(addresses.local_ipv6.empty());
  EXPECT_TRUE(h.client->IsConnected());

  ASSERT_TRUE(h.client->Disconnect().ok());
  EXPECT_TRUE(h.peer->WaitFor([](const testpeer::TestPeerStatus& s) { return s.ended; }, 10s));
  EXPECT_TRUE(h.peer->status().error.empty()) << h.peer->status().error;
}

TEST(PppBridgeTest, WrongPasswordIsRefusedAndNothingIsSetUp) {
  Harness h("wrong");
  h.ConnectAndRun();
  ASSERT_TRUE(h.peer->WaitFor([](const testpeer::TestPeerStatus& s) { return s.ended; }, 20s));
  EXPECT_FALSE(h.peer->status().authenticated);
  EXPECT_FALSE(h.peer->status().bound);
  EXPECT_EQ(h.network->setups.load(), 0);
}

TEST(PppBridgeTest, ClientErrorsKeepTheirKinds) {
  EXPECT_TRUE(ToClientError(Error::New("connection is closing")).Is(kErrConnClosing));
  EXPECT_TRUE(ToClientError(kErrConnClosing).Is(kErrConnClosing));
  Error auth = ToClientError(Errorf("ppp: %w", kErrCHAPAuthenticationFailed));
  EXPECT_TRUE(auth.Is(kErrChapAuthFailed));
  EXPECT_TRUE(auth.Is(kErrCHAPAuthenticationFailed));
  EXPECT_FALSE(ToClientError(Error::New("other")).Is(kErrConnClosing));
  EXPECT_TRUE(ToClientError(Error()).ok());
}

}  // namespace
}  // namespace velora
