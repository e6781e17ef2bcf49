// The PPP client inside SstpClient against the exit's server side over real loopback
// TLS: the test peer runs the HTTP switch, the SSTP reader, the Call-Connect-Ack, the
// authenticator session and the crypto binding check; the client runs its own SSTP
// layer with PPPManager plugged in through the bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>

#include "desktop/network/tun/tun_interface.h"
#include "desktop/tunnel/ppp/ppp_test_util.h"
#include "internal/netio/io_errors.h"
#include "desktop/tunnel/session/ppp_bridge.h"
#include "desktop/tunnel/session/session_network.h"
#include "desktop/tunnel/sstp_client.h"
#include "desktop/tunnel/tunnel_test_util.h"
#include "testpeer/test_peer.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using tunneltest::FakeNetwork;
using tunneltest::TestPki;
using testing_ppp::Bytes;

struct Harness {
  // `network_hook` replaces the fake network set-up when given.
  explicit Harness(const std::string& password, std::shared_ptr<TunnelNetwork> network_hook = nullptr) {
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
    options.hooks.network = network_hook ? network_hook : network;
    options.log_sink = [logs = logs](TunnelLogLevel, std::string_view, const std::string& message) {
      std::lock_guard<std::mutex> lock(logs->mu);
      logs->lines.push_back(message);
    };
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

  // A line of the client's log that contains `fragment`, waiting up to `timeout`.
  std::string WaitForLog(const std::string& fragment, std::chrono::milliseconds timeout) {
    const auto give_up = Clock::now() + timeout;
    do {
      {
        std::lock_guard<std::mutex> lock(logs->mu);
        for (const std::string& line : logs->lines) {
          if (line.find(fragment) != std::string::npos) return line;
        }
      }
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < give_up);
    return "";
  }

  // The client's log so far, one line each, for a failure's message.
  std::string LogText() {
    std::lock_guard<std::mutex> lock(logs->mu);
    std::string text;
    for (const std::string& line : logs->lines) text += line + "\n";
    return text;
  }

  struct Links {
    std::mutex mu;
    std::vector<std::shared_ptr<PppLink>> list;
  };
  struct Logs {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Logs> logs = std::make_shared<Logs>();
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
  ASSERT_TRUE(h.peer->WaitFor([](const testpeer::TestPeerStatus& s) { return s.forwarding || s.ended; }, 20s))
      << "peer: " << h.peer->status().error << "\nclient log:\n" << h.LogText();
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

TEST(PppBridgeTest, AdapterCreationFailureReachesTheLogWithItsCause) {
  const TunProcessHooks saved = tunProcessHooks();
  tunProcessHooks().creator = [](const std::string&, int) -> Result<std::unique_ptr<TunPacketDevice>> {
    return Error::New("no tun driver here");
  };
  auto config = std::make_shared<Config>(DefaultConfig());
  config->TunInterface = "velora-t0";
  config->UserspaceRouting = true;
  auto session_network = std::make_shared<SessionNetwork>(config, std::make_shared<SessionAdapter>(), nullptr);
  {
    Harness h("s3cret!", session_network);
    session_network->Attach(h.client);
    h.ConnectAndRun();
    const std::string line = h.WaitForLog("Network configuration failed: ", 20s);
    EXPECT_EQ(line.rfind("Network configuration failed: Failed to create TUN interface: Could not create the TUN "
                         "device: create Wintun adapter \"velora-t0\": no tun driver here",
                         0),
              0u)
        << line;
  }
  tunProcessHooks() = saved;
}

TEST(PppBridgeTest, SnapshotCarriesTheAssignedAddressWhileConnected) {
  Harness h("s3cret!");
  EXPECT_EQ(h.client->Status().AssignedIP, "");
  h.ConnectAndRun();
  CoreSnapshot snapshot;
  for (int i = 0; i < 400; ++i) {  // polled with a deadline
    snapshot = h.client->Status();
    if (snapshot.Status == "connected") break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(snapshot.Status, "connected");
  EXPECT_EQ(snapshot.AssignedIP, "10.0.0.2");
  EXPECT_NE(snapshot.ConnectedAt, SystemTime{});

  ASSERT_TRUE(h.client->Disconnect().ok());
  snapshot = h.client->Status();
  EXPECT_NE(snapshot.Status, "connected");
  EXPECT_EQ(snapshot.AssignedIP, "");
}

TEST(PppBridgeTest, WrongPasswordIsRefusedAndNothingIsSetUp) {
  Harness h("wrong");
  h.ConnectAndRun();
  ASSERT_TRUE(h.peer->WaitFor([](const testpeer::TestPeerStatus& s) { return s.ended; }, 20s));
  EXPECT_FALSE(h.peer->status().authenticated);
  EXPECT_FALSE(h.peer->status().bound);
  EXPECT_EQ(h.network->setups.load(), 0);
}

// A channel whose PPP writes after the first `free_writes` hang like writes to a stalled
// peer: until their context ends (or a safety limit, so a broken bound fails the test
// instead of hanging it).
class StalledChannel : public SstpChannel {
 public:
  explicit StalledChannel(int free_writes) : free_writes_(free_writes) {}

  Error SendPppFrame(const SstpConnSession&, std::span<const uint8_t>, const Ctx& ctx) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (writes_++ < free_writes_) {
        cv_.notify_all();
        return Error();
      }
      ++blocked_;
      if (ctx && ctx->Deadline()) deadlines_.push_back(*ctx->Deadline());
      cv_.notify_all();
    }
    const bool ended = ctx && ctx->WaitFor(kSafetyLimit);
    std::lock_guard<std::mutex> lock(mu_);
    if (ended) ++ended_by_context_;
    return Error::New("i/o timeout");
  }
  Error SendCallConnected(const SstpConnSession&, std::span<const uint8_t>, const Ctx&) override { return Error(); }
  SstpCryptoBindingInputs CryptoBindingInputs(const SstpConnSession&) const override { return {}; }
  void CloseSessionIO(const SstpConnSession&) override {}

  bool WaitForBlocked(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return blocked_ >= n; });
  }
  int ended_by_context() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_by_context_;
  }
  std::vector<Clock::time_point> deadlines() {
    std::lock_guard<std::mutex> lock(mu_);
    return deadlines_;
  }

 private:
  static constexpr auto kSafetyLimit = 8s;
  const int free_writes_;
  std::mutex mu_;
  std::condition_variable cv_;
  int writes_ = 0;
  int blocked_ = 0;
  int ended_by_context_ = 0;
  std::vector<Clock::time_point> deadlines_;
};

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
};

PppBridgeOptions StalledBridgeOptions(std::chrono::seconds stage_timeout, const std::shared_ptr<LogLines>& lines) {
  PppBridgeOptions options;
  options.settings = PPPSettings{"user", "password", stage_timeout};
  options.log = std::make_shared<TunnelLog>(
      [lines](TunnelLogLevel, std::string_view, const std::string& message) {
        std::lock_guard<std::mutex> lock(lines->mu);
        lines->lines.push_back(message);
      },
      TunnelLogLevel::kDebug);
  options.is_connected = [] { return true; };
  return options;
}

TEST(PppBridgeTest, StopEndsABlockedControlWriteWithoutStallingTheLoop) {
  auto lines = std::make_shared<LogLines>();
  StalledChannel channel(1);  // the LCP request goes out, the Echo-Reply hangs
  PppBridge bridge(&channel, StalledBridgeOptions(5s, lines));
  const SstpConnSession session{nullptr, 1};
  bridge.Prepare(PppStartParams{session, false, nullptr});
  Error negotiation;
  std::thread negotiator([&] { negotiation = bridge.StartNegotiation(Context::Background()); });

  const std::vector<uint8_t> echo_request{0xff, 0x03, 0xc0, 0x21, 9, 7, 0, 8, 0, 0, 0, 0};
  ASSERT_TRUE(bridge.HandleFrame(session, echo_request).ok());
  ASSERT_TRUE(channel.WaitForBlocked(1));
  bridge.Stop();
  negotiator.join();

  EXPECT_EQ(channel.ended_by_context(), 1);
  EXPECT_TRUE(negotiation.Is(kErrCanceled)) << negotiation.message();
  // The processing loop ended within Stop's wait: the failed send's call back into the
  // bridge did not queue behind Stop.
  EXPECT_FALSE(lines->Has("PPP消息处理循环停止超时"));
  EXPECT_TRUE(bridge.Stopped());
}

TEST(PppBridgeTest, ControlWritesEndAtTheStageDeadline) {
  auto lines = std::make_shared<LogLines>();
  StalledChannel channel(0);  // even the first LCP request hangs
  PppBridge bridge(&channel, StalledBridgeOptions(1s, lines));
  const SstpConnSession session{nullptr, 1};
  bridge.Prepare(PppStartParams{session, false, nullptr});
  const Clock::time_point start = Clock::now();
  Error err = bridge.StartNegotiation(Context::Background());

  EXPECT_NE(err.message().find("send initial LCP request"), std::string::npos) << err.message();
  EXPECT_EQ(channel.ended_by_context(), 1);
  ASSERT_EQ(channel.deadlines().size(), 1u);
  EXPECT_LE(channel.deadlines()[0], start + 1s + 100ms);  // the 1 s stage, not the 10 s write limit
}

// A channel that hands the client's PPP frames to the test, which plays the server.
class ScriptedChannel : public SstpChannel {
 public:
  Error SendPppFrame(const SstpConnSession&, std::span<const uint8_t> frame, const Ctx&) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      sent_.emplace_back(frame.begin(), frame.end());
    }
    cv_.notify_all();
    return Error();
  }
  Error SendCallConnected(const SstpConnSession&, std::span<const uint8_t>, const Ctx&) override { return Error(); }
  SstpCryptoBindingInputs CryptoBindingInputs(const SstpConnSession&) const override {
    SstpCryptoBindingInputs inputs;
    inputs.requested = true;
    inputs.hash_protocol_bitmask = 0x02;  // SHA-256
    return inputs;
  }
  void CloseSessionIO(const SstpConnSession&) override {}

  // The next frame the client sent, waiting up to `timeout`.
  std::optional<Bytes> Next(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return !sent_.empty(); })) return std::nullopt;
    Bytes frame = std::move(sent_.front());
    sent_.pop_front();
    return frame;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> sent_;
};

// The server's end of a bridge on a ScriptedChannel, in the form the shared PPP
// transcripts drive.
struct ScriptedServer {
  testing_ppp::SentCtl NextCtl() {
    std::optional<Bytes> frame = channel.Next(5s);
    EXPECT_TRUE(frame.has_value()) << "client sent nothing";
    return frame ? testing_ppp::Decode(*frame) : testing_ppp::SentCtl{};
  }
  void Feed(const Bytes& frame) { EXPECT_TRUE(bridge.HandleFrame(session, frame).ok()); }

  ScriptedChannel& channel;
  PppBridge& bridge;
  SstpConnSession session;
};

// Brings a bridge up with IPv6, then has the server repeat its IPv6CP request while
// another thread keeps reading the addresses. Every answer is sent with the manager's
// IPv6 state locked and asks the bridge for the session; the reader takes the manager's
// IPv6 state for the DNS list. Exits 0 when all rounds were answered, non-zero when the
// two stuck on each other (or anything else failed).
[[noreturn]] void ReadAddressesWhileIPv6ControlIsAnswered() {
  using namespace testing_ppp;
  ScriptedChannel channel;
  PppBridgeOptions options;
  options.settings = PPPSettings{"user", "password", std::chrono::seconds(5)};
  options.is_connected = [] { return true; };
  PppBridge bridge(&channel, options);
  const SstpConnSession session{nullptr, 1};
  bridge.Prepare(PppStartParams{session, /*ipv6_enabled=*/true, nullptr});
  Error negotiation;
  std::thread negotiator([&] { negotiation = bridge.StartNegotiation(nullptr); });

  ScriptedServer server{channel, bridge, session};
  const Bytes server_ipv6cp{1, 10, 0, 0, 0, 0, 0, 0, 0, 1};
  RunLCP(server, kServerLCPNoAuth);
  RunIPCP(server);
  SentCtl v6req = server.NextCtl();
  server.Feed(Ctl(wirenumbers::kProtoIPv6CP, 2, v6req.id, v6req.data));
  server.Feed(Ctl(wirenumbers::kProtoIPv6CP, 1, 20, server_ipv6cp));
  EXPECT_EQ(server.NextCtl().code, 2);
  server.Feed(EncodeFrame(wirenumbers::kProtoIPv6, ServerRouterAdvertisement()));
  negotiator.join();
  if (!negotiation.ok()) {
    std::fprintf(stderr, "negotiation failed: %s\n", negotiation.message().c_str());
    std::_Exit(2);
  }

  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading.load()) (void)bridge.Addresses();
  });
  constexpr int kRounds = 1000;
  for (int i = 0; i < kRounds; ++i) {
    server.Feed(Ctl(wirenumbers::kProtoIPv6CP, 1, static_cast<uint8_t>(i), server_ipv6cp));
    if (!channel.Next(5s)) {  // the answer never came: the loop and the reader are stuck
      std::fprintf(stderr, "no IPv6CP answer in round %d\n", i);
      std::_Exit(3);
    }
  }
  reading.store(false);
  reader.join();
  const PppAddresses addresses = bridge.Addresses();
  EXPECT_EQ(addresses.local_ipv4, "10.0.0.2");
  EXPECT_EQ(addresses.dns, (std::vector<std::string>{"10.0.0.1", "9.9.9.9", "2001:db8::53"}));
  EXPECT_FALSE(addresses.local_ipv6.empty());
  bridge.Stop();
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Runs in a child process: a deadlock there cannot be undone, only bounded.
TEST(PppBridgeDeathTest, AddressesReadWhileIPv6ControlIsAnsweredDoNotDeadlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ReadAddressesWhileIPv6ControlIsAnswered(), ::testing::ExitedWithCode(0), "");
}

// Received packets meet the LAN gateway before the adapter. In the modes nat and routed
// its filter decides (a refused packet is dropped quietly; the admitted ones of a batch
// go on together); in the service modes each packet takes the service path with the
// session-current check. The adapter is being set up, so a packet that reaches it reads
// "setting up".
TEST(PppBridgeTest, ReceivedPacketsPassTheGatewayFirst) {
  // Admits packets whose second byte is odd.
  class OddGateway : public GatewayHooks {
   public:
    bool AllowsPacket(std::span<const uint8_t> p) override {
      asked.push_back(p[1]);
      return p[1] % 2 == 1;
    }
    std::pair<bool, Error> WriteServiceReply(std::span<const uint8_t>, const std::function<Error()>&,
                                             const std::function<bool()>&) override {
      return {false, Error()};
    }
    bool ServiceMode() override { return service; }
    Error WriteServicePacket(std::span<const uint8_t> p, const std::function<Error()>& write,
                             const std::function<bool()>& current) override {
      asked.push_back(p[1]);
      current_said = current();
      return p[1] % 2 == 1 ? write() : Error();
    }
    bool service = false;
    bool current_said = true;
    std::vector<uint8_t> asked;
  };
  using Status = AdapterWriteResult::Status;
  auto gateway = std::make_shared<OddGateway>();
  auto adapter = std::make_shared<SessionAdapter>();
  adapter->BeginSetup();
  PppBridgeOptions options;
  options.adapter = adapter;
  options.gateway = gateway;
  options.is_current = [](const SstpConnSession&) { return false; };
  PppBridge bridge(nullptr, options);
  const std::vector<uint8_t> odd = {0x45, 1}, even = {0x45, 2}, odd3 = {0x45, 3};

  EXPECT_EQ(bridge.WriteToAdapter(even).status, Status::kWritten);  // dropped, no error
  EXPECT_FALSE(bridge.WriteToAdapter(even).error);
  EXPECT_EQ(bridge.WriteToAdapter(odd).status, Status::kAdapterSettingUp);
  size_t written = 99;
  const std::vector<std::span<const uint8_t>> mixed = {even, even, odd, odd3};
  EXPECT_EQ(bridge.WriteToAdapterBatch(mixed, &written).status, Status::kAdapterSettingUp);
  EXPECT_EQ(written, 2u) << "the first admitted packet is where the adapter stopped";
  const std::vector<std::span<const uint8_t>> refused = {even, even};
  AdapterWriteResult none = bridge.WriteToAdapterBatch(refused, &written);
  EXPECT_EQ(none.status, Status::kWritten);
  EXPECT_FALSE(none.error);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(gateway->asked, (std::vector<uint8_t>{2, 2, 1, 2, 2, 1, 3, 2, 2}));

  gateway->service = true;
  gateway->asked.clear();
  EXPECT_EQ(bridge.WriteToAdapter(even).status, Status::kWritten);
  EXPECT_EQ(bridge.WriteToAdapter(odd).status, Status::kAdapterSettingUp);
  EXPECT_FALSE(gateway->current_said) << "the bridge's session check reaches the gateway";
  EXPECT_EQ(bridge.WriteToAdapterBatch(mixed, &written).status, Status::kAdapterSettingUp);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(gateway->asked, (std::vector<uint8_t>{2, 1, 2, 2, 1}));
}

TEST(PppBridgeTest, ClientErrorsKeepTheirKinds) {
  EXPECT_TRUE(ToClientError(Error::New("connection is closing")).Is(kErrConnClosing));
  EXPECT_TRUE(ToClientError(kErrConnClosing).Is(kErrConnClosing));
  Error auth = ToClientError(Errorf("ppp: %w", kErrCHAPAuthenticationFailed));
  EXPECT_TRUE(auth.Is(kErrChapAuthFailed));
  EXPECT_TRUE(auth.Is(kErrCHAPAuthenticationFailed));
  EXPECT_EQ(auth.message(), "ppp: CHAP authentication failed");  // said once
  EXPECT_FALSE(ToClientError(Error::New("other")).Is(kErrConnClosing));
  EXPECT_TRUE(ToClientError(Error()).ok());
}

}  // namespace
}  // namespace velora
