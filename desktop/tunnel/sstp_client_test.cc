// The client against a scripted SSTP server over real loopback TLS.
#include "desktop/tunnel/sstp_client.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <numeric>
#include <thread>

#include "internal/netio/io_errors.h"
#include "desktop/tunnel/sstp_conn_reader.h"
#include "desktop/tunnel/sstp_http.h"
#include "desktop/tunnel/sstp_wire.h"
#include "desktop/tunnel/traffic_stats.h"
#include "desktop/tunnel/tunnel_test_util.h"
#include "testsupport/loopback_name_server.h"
#include "testsupport/loopback_socket.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using tunneltest::FakeNetwork;
using tunneltest::FakePpp;
using tunneltest::Hex;
using tunneltest::ScriptedSstpServer;
using tunneltest::ServerConn;
using tunneltest::ServerPacket;
using tunneltest::ServeSession;
using tunneltest::SessionScript;
using tunneltest::TestPki;
using testsupport::LoopbackNameServer;

constexpr auto kWait = 10s;

// Shared with the client's tasks, so it outlives the fixture if a task logs late.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<Clock::duration> sleeps;
  std::vector<std::string> states;

  bool HasLog(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(logs.begin(), logs.end(), text) != logs.end();
  }
  std::vector<Clock::duration> Sleeps() {
    std::lock_guard<std::mutex> lock(mu);
    return sleeps;
  }
};

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
bool AnyStartsWith(const std::vector<std::string>& v, const std::string& prefix) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
}
std::string FirstWithPrefix(const std::vector<std::string>& v, const std::string& prefix) {
  for (const std::string& s : v) {
    if (s.rfind(prefix, 0) == 0) return s.substr(prefix.size());
  }
  return "";
}

// A session that takes the call and then reads nothing until `release` is set, so the
// client's socket fills and its writes hang.
SessionScript StallAfterCall(ScriptedSstpServer& server, const std::atomic<bool>& release) {
  SessionScript script;
  script.after_ack = [&server, &release](ServerConn&) {
    server.WaitFor([&] { return release.load(); }, 30s);
    return false;
  };
  return script;
}

// A session whose server never answers an echo request.
void ServeWithoutEchoAnswers(ScriptedSstpServer& server, ServerConn& conn) {
  SessionScript script;
  script.answer_echoes = false;
  ServeSession(server, conn, script);
}

// Polls `pred` until it holds or `timeout` passes (for state no one signals).
bool Eventually(const std::function<bool()>& pred, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class SstpClientTest : public ::testing::Test {
 protected:
  // What the server and the client saw, for a failure message.
  std::string Dump(const ScriptedSstpServer& server) {
    std::string out = "server:\n";
    for (const std::string& r : server.records()) out += "  " + r.substr(0, 120) + "\n";
    std::lock_guard<std::mutex> lock(recorder_->mu);
    out += "client:\n";
    for (const std::string& l : recorder_->logs) out += "  " + l + "\n";
    return out;
  }

  TunnelConfig ConfigFor(const ScriptedSstpServer& server, const std::string& host = "localhost") {
    TunnelConfig config;
    config.server_host = host;
    config.server_port = server.port();
    config.verify_cert = true;
    config.ca_cert_file = pki_.ca_file();
    config.timeout = 5;
    config.log_level = "debug";
    config.reconnect_delay = 1;
    config.fallback_resolvers = {};  // never ask a public resolver
    return config;
  }

  // Echoes every 40 ms, silence checked every 10 ms and ended after 400 ms.
  TunnelConfig SilenceConfigFor(const ScriptedSstpServer& server) {
    TunnelConfig config = ConfigFor(server);
    config.echo_interval = 40ms;
    config.echo_silence_check = 10ms;
    config.echo_response_timeout = 400ms;
    return config;
  }

  std::shared_ptr<SstpClient> MakeClient(TunnelConfig config, std::shared_ptr<TunnelDialer> dialer = nullptr) {
    SstpClientOptions options;
    auto rec = recorder_;
    options.log_sink = [rec](TunnelLogLevel, std::string_view, const std::string& message) {
      std::lock_guard<std::mutex> lock(rec->mu);
      rec->logs.push_back(message);
    };
    options.core_event_sink = [rec](const CoreEvent& event) {
      std::lock_guard<std::mutex> lock(rec->mu);
      rec->states.push_back(event.Status);
    };
    const bool real_sleeps = real_sleeps_;
    options.reconnect_sleep = [rec, real_sleeps](Clock::duration d) {
      {
        std::lock_guard<std::mutex> lock(rec->mu);
        rec->sleeps.push_back(d);
      }
      if (real_sleeps) std::this_thread::sleep_for(d);
    };
    options.hooks = TunnelHooks::Inert();
    options.hooks.network = network_;
    options.hooks.statistics = stats_;
    if (readiness_) options.hooks.readiness = readiness_;
    if (recovery_) options.hooks.recovery = recovery_;
    options.dialer = std::move(dialer);
    if (customize_) customize_(options);
    auto ppps = ppps_;
    const auto prepare_delay = ppp_prepare_delay_;
    options.ppp_factory = [ppps, rec, prepare_delay](SstpChannel*) {
      auto ppp = std::make_shared<FakePpp>();
      ppp->prepare_delay = prepare_delay;
      // Frames reach the same list as the log lines, so their order against the
      // handling of control packets shows.
      ppp->on_frame = [rec](const std::string& line) {
        std::lock_guard<std::mutex> lock(rec->mu);
        rec->logs.push_back(line);
      };
      std::lock_guard<std::mutex> lock(ppps->mu);
      ppps->list.push_back(ppp);
      return ppp;
    };
    auto client = SstpClient::NewSstpClientFromConfig(std::move(config), std::move(options));
    clients_.push_back(client);
    return client;
  }

  // Runs the client's run loop on a thread; joined (after a local disconnect) at the end.
  void StartRun(const std::shared_ptr<SstpClient>& client) {
    runners_.emplace_back([client] { (void)client->RunContext(Context::Background()); });
  }

  // Connects to `server` (which drops the first connection), runs the client and waits
  // until its reconnect has finished on the second connection.
  void RunUntilReconnected(ScriptedSstpServer& server, std::shared_ptr<SstpClient>* out) {
    auto client = MakeClient(ConfigFor(server));
    *out = client;
    ASSERT_TRUE(client->Connect().ok());
    StartRun(client);
    ASSERT_TRUE(server.WaitFor([&] { return client->connGeneration() == 2 && !client->isReconnecting(); }, kWait))
        << Dump(server);
  }
  void TearDown() override {
    for (auto& client : clients_) (void)client->Disconnect();
    for (auto& t : runners_) t.join();
  }

  struct PppList {
    std::mutex mu;
    std::vector<std::shared_ptr<FakePpp>> list;
  };

  TestPki pki_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<FakeNetwork> network_ = std::make_shared<FakeNetwork>();
  std::shared_ptr<tunneltest::CountingStatistics> stats_ = std::make_shared<tunneltest::CountingStatistics>();
  std::shared_ptr<PppList> ppps_ = std::make_shared<PppList>();
  std::vector<std::shared_ptr<SstpClient>> clients_;
  std::vector<std::thread> runners_;
  // Set before MakeClient: the reconnect waits' view of the uplink, the residual repair,
  // and whether the worker's waits really pass time.
  std::shared_ptr<ReconnectReadiness> readiness_;
  std::shared_ptr<RecoveryBaseline> recovery_;
  bool real_sleeps_ = false;
  // Set before MakeClient: how long PPP's preparation takes, between the handshake and
  // the commit of the session (as on a loaded machine).
  std::chrono::milliseconds ppp_prepare_delay_{0};
  // Set before MakeClient: changes the client's options last.
  std::function<void(SstpClientOptions&)> customize_;
};

TEST_F(SstpClientTest, ConnectSendsExactCallAndKeepsCryptoBindingInputs) {
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) { ServeSession(server, conn); });
  auto client = MakeClient(ConfigFor(server));
  ASSERT_TRUE(client->Connect().ok());
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->connGeneration(), 1u);
  EXPECT_EQ(client->Status().Status, "authenticating");

  ASSERT_TRUE(server.WaitFor([&] { return AnyStartsWith(server.records(), "binding:"); }, kWait));
  const auto records = server.records();
  const std::string head = FirstWithPrefix(records, "request:");
  const size_t id_at = head.find("SSTPCORRELATIONID: {") + 20;
  const std::string id = head.substr(id_at, 36);
  EXPECT_EQ(head, BuildSstpCallRequest("localhost:" + std::to_string(server.port()), id, false));
  EXPECT_EQ(FirstWithPrefix(records, "connect-request:"), "1001000e0001000100010006" "0001");
  EXPECT_TRUE(Contains(records, "sni:localhost"));

  const SstpConnSession session = client->currentConnSession();
  const SstpCryptoBindingInputs binding = client->CryptoBindingInputs(session);
  EXPECT_TRUE(binding.requested);
  EXPECT_EQ(binding.hash_protocol_bitmask, 0x02);
  std::array<uint8_t, 32> nonce;
  nonce.fill(0x11);
  EXPECT_EQ(binding.nonce, nonce);
  EXPECT_EQ(binding.server_certificate_sha256, pki_.server_cert_sha256());

  // The exporter binding equals the server's own export of the same label.
  Result<std::string> route_binding = client->LiveRouteBinding();
  ASSERT_TRUE(route_binding.ok()) << route_binding.error().message();
  EXPECT_EQ(route_binding->size(), 64u);
  EXPECT_EQ(*route_binding, FirstWithPrefix(records, "binding:"));
  EXPECT_EQ(*client->LiveRouteBinding(), *route_binding);

  // Nothing follows the Ack until PPP hands over the Call-Connected: the first packet
  // the server sees is the echo sent now, then the 112-byte message.
  ASSERT_TRUE(client->sendSstpEchoRequest().ok());
  std::vector<uint8_t> call_connected(wirenumbers::kCallConnectedSize, 0xAB);
  const auto header = SstpControlHeader(wirenumbers::kCallConnected, wirenumbers::kCallConnectedSize - 8, 1);
  std::copy(header.begin(), header.end(), call_connected.begin());
  ASSERT_TRUE(client->SendCallConnected(session, call_connected, Context::Background()).ok());
  ASSERT_TRUE(server.WaitFor([&] { return AnyStartsWith(server.records(), "packet:4:"); }, kWait));
  std::vector<std::string> packets;
  for (const std::string& r : server.records()) {
    if (r.rfind("packet:", 0) == 0) packets.push_back(r);
  }
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], "packet:8:1001000800080000");
  EXPECT_EQ(packets[1], "packet:4:" + Hex(call_connected));
  EXPECT_FALSE(client->SendCallConnected(session, std::vector<uint8_t>(20, 0x10), Context::Background()).ok());
}

TEST_F(SstpClientTest, ReplyCases) {
  struct Case {
    const char* name;
    std::string reply;  // empty: a full session
    bool enable_ipv6;
    bool server_ipv6;
    std::string error;  // "" when the connect succeeds
    bool conn_ipv6;
  };
  const std::string tail = "Content-Length: 0\r\n\r\n";
  const Case cases[] = {
      {"status 403", "HTTP/1.1 403 Forbidden\r\nX-VPN-Server-Info: TarnServer\r\n" + tail, false, false,
       "HTTPS connection failed: HTTP response error: 403 Forbidden", false},
      {"status without reason", "HTTP/1.1 403\r\nX-VPN-Server-Info: TarnServer\r\n" + tail, false, false,
       "HTTPS connection failed: HTTP response error: 403", false},
      {"marker other case", "HTTP/1.1 200 OK\r\nX-VPN-Server-Info: tarnserver\r\n" + tail, false, false,
       "HTTPS connection failed: Connection refused: Server identity verification failed: not an authorized server",
       false},
      {"marker missing", "HTTP/1.1 200 OK\r\n" + tail, false, false,
       "HTTPS connection failed: Connection refused: Server identity verification failed: missing server info header",
       false},
      {"ipv6 both", "", true, true, "", true},
      {"ipv6 offered, server off", "", true, false, "", false},
      {"ipv6 not offered, server on", "", false, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) {
      if (!c.reply.empty()) {
        std::string head;
        if (conn.ReadRequestHead(&head)) server.Record("request:" + head);
        conn.WriteText(c.reply);
        return;
      }
      SessionScript script;
      script.ipv6 = c.server_ipv6;
      ServeSession(server, conn, script);
    });
    TunnelConfig config = ConfigFor(server);
    config.enable_ipv6 = c.enable_ipv6;
    auto client = MakeClient(config);
    Error err = client->Connect();
    EXPECT_EQ(err.message(), c.error);
    if (!c.error.empty()) {
      EXPECT_TRUE(err.Is(kErrHttpsConnect));
      EXPECT_EQ(client->Status().Status, "error");
      EXPECT_EQ(client->connGeneration(), 0u);
    } else {
      EXPECT_EQ(client->connIPv6(), c.conn_ipv6);
    }
    ASSERT_TRUE(server.WaitFor([&] { return AnyStartsWith(server.records(), "request:"); }, kWait));
    const bool offered = FirstWithPrefix(server.records(), "request:").find("X-Velorix-IPv6: 1\r\n") != std::string::npos;
    EXPECT_EQ(offered, c.enable_ipv6);
    (void)client->Disconnect();
  }
}

// The system dialer, with every host name taken to mean 127.0.0.1.
class LoopbackDialer : public TunnelDialer {
 public:
  Result<int> Dial(const Ctx& ctx, DialNetwork network, const std::string&, const std::string& port,
                   Clock::time_point deadline) override {
    return system_->Dial(ctx, network, "127.0.0.1", port, deadline);
  }

 private:
  std::shared_ptr<TunnelDialer> system_ = NewSystemDialer();
};

TEST_F(SstpClientTest, TlsChecksFollowTheSettings) {
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) { ServeSession(server, conn); });
  {
    // An IP literal is checked as an address and sends no SNI.
    auto client = MakeClient(ConfigFor(server, "127.0.0.1"));
    ASSERT_TRUE(client->Connect().ok());
    ASSERT_TRUE(server.WaitFor([&] { return Contains(server.records(), "sni:"); }, kWait));
    EXPECT_EQ(network_->resolved_ip(), "127.0.0.1");
    (void)client->Disconnect();
  }
  {
    // Without the test CA the server is not trusted...
    TunnelConfig config = ConfigFor(server);
    config.ca_cert_file.clear();
    auto client = MakeClient(config);
    Error err = client->Connect();
    EXPECT_NE(err.message().find("certificate"), std::string::npos) << err.message();
    // ...unless verification is off.
    config.verify_cert = false;
    auto lax = MakeClient(config);
    EXPECT_TRUE(lax->Connect().ok());
    (void)lax->Disconnect();
  }
  {
    // A name the certificate does not carry is refused, though it leads to the right server.
    auto client = MakeClient(ConfigFor(server, "vpn.elsewhere.test"), std::make_shared<LoopbackDialer>());
    Error err = client->Connect();
    EXPECT_NE(err.message().find("failed to verify certificate"), std::string::npos) << err.message();
    EXPECT_FALSE(client->IsConnected());
    EXPECT_EQ(client->connGeneration(), 0u);
  }
  const int accepted_before = server.accepted();
  {
    TunnelConfig config = ConfigFor(server);
    config.ca_cert_file = pki_.server_key_file();  // a PEM file without certificates
    EXPECT_EQ(MakeClient(config)->Connect().message(), "HTTPS connection failed: VPN CA file contains no certificates");
    config.ca_cert_file = pki_.ca_file();
    config.cert_file = pki_.client_cert_file();
    config.key_file = "";
    EXPECT_NE(MakeClient(config)->Connect().message().find("open : "), std::string::npos);
    config.key_file = pki_.client_key_file();
    auto with_cert = MakeClient(config);
    EXPECT_TRUE(with_cert->Connect().ok());
    (void)with_cert->Disconnect();
  }
  EXPECT_EQ(server.accepted(), accepted_before + 1);  // the settings failures dialled nothing
}

TEST_F(SstpClientTest, MessageLoopAnswersEchoesAfterGarbageAndSendsKeepalive) {
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) {
    SessionScript script;
    script.after_ack = [](ServerConn& c) {
      std::vector<uint8_t> bytes{0xAA, 0xBB};  // garbage, then an Echo-Request with 4 bytes
      auto echo = tunneltest::ControlPacket(wirenumbers::kEchoRequest, {1, 2, 3, 4});
      bytes.insert(bytes.end(), echo.begin(), echo.end());
      auto abort = tunneltest::ControlPacket(wirenumbers::kCallAbort);
      bytes.insert(bytes.end(), abort.begin(), abort.end());
      return c.Write(bytes);
    };
    ServeSession(server, conn, script);
  });
  TunnelConfig config = ConfigFor(server);
  config.echo_interval = 50ms;
  config.echo_silence_check = 10ms;
  auto client = MakeClient(config);
  ASSERT_TRUE(client->Connect().ok());
  StartRun(client);
  ASSERT_TRUE(server.WaitFor(
      [&] {
        auto r = server.records();
        return Contains(r, "packet:9:1001000c00090000" "01020304") && Contains(r, "packet:8:1001000800080000");
      },
      kWait))
      << Dump(server);
  ASSERT_TRUE(server.WaitFor([&] { return recorder_->HasLog("Heartbeat response received"); }, kWait));
  EXPECT_TRUE(recorder_->HasLog("Found possible SSTP version byte 0x10 at position 2"));
  EXPECT_TRUE(recorder_->HasLog("Unhandled SSTP message type: 0x0005, data length: 0"));
  // PPP and the network set-up run beside the message loop, so the echo can be answered
  // before the set-up has run: wait for it rather than race it.
  ASSERT_TRUE(Eventually([&] { return network_->setups.load() == 1; }, kWait));
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(SstpClientTest, SilenceBeyondTheLimitClosesTheSessionAndReconnects) {
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) { ServeWithoutEchoAnswers(server, conn); });
  TunnelConfig config = SilenceConfigFor(server);
  auto client = MakeClient(config);
  const auto start = Clock::now();
  ASSERT_TRUE(client->Connect().ok());
  StartRun(client);
  ASSERT_TRUE(server.WaitFor([&] { return Contains(server.records(), "closed"); }, kWait));
  EXPECT_GE(Clock::now() - start, 400ms);  // echoes went out, but silence is only ended by a response
  EXPECT_TRUE(AnyStartsWith(server.records(), "packet:8:"));
  ASSERT_TRUE(server.WaitFor([&] { return server.accepted() >= 2; }, kWait));
  // The keepalive's request and the message loop's (its reader was stopped) race for
  // the single worker; either way one reconnect runs.
  EXPECT_TRUE(recorder_->HasLog("Starting reconnect process, reason: Heartbeat response timeout, triggering reconnect") ||
              recorder_->HasLog("Starting reconnect process, reason: Message loop connection error"));
}

// The keepalive starts with the handshake, but echoes go out only once the session is
// committed: a set-up step slower than the silence limit must not end the session at the
// commit before a single echo was sent.
TEST_F(SstpClientTest, SilenceIsCountedFromTheCommitOfTheSession) {
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) { ServeWithoutEchoAnswers(server, conn); });
  TunnelConfig config = SilenceConfigFor(server);
  ppp_prepare_delay_ = 700ms;
  auto client = MakeClient(config);
  ASSERT_TRUE(client->Connect().ok());
  StartRun(client);
  ASSERT_TRUE(server.WaitFor([&] { return Contains(server.records(), "closed"); }, kWait)) << Dump(server);
  const std::vector<std::string> records = server.records();
  const auto closed = std::find(records.begin(), records.end(), "closed");
  EXPECT_TRUE(std::any_of(records.begin(), closed, [](const std::string& r) { return r.rfind("packet:8:", 0) == 0; }))
      << Dump(server);
}

TEST_F(SstpClientTest, EchoThatCannotBeSentClosesTheSessionAndReconnects) {
  std::atomic<bool> release{false};
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int index) {
    ServeSession(server, conn, index == 0 ? StallAfterCall(server, release) : SessionScript{});
  });
  TunnelConfig config = ConfigFor(server);
  config.echo_interval = 100ms;
  config.echo_write_timeout = 300ms;
  auto client = MakeClient(config);
  ASSERT_TRUE(client->Connect().ok());
  // No run loop: the keepalive is the only one that can ask for the reconnect.
  // A data writer fills the socket and then hangs holding the send lock, so the next
  // echo cannot go out within its write limit.
  std::thread filler([client] {
    const std::vector<uint8_t> packet(1400, 0x45);
    while (client->sendSstpDataPacket(packet).ok()) {
    }
  });
  EXPECT_TRUE(server.WaitFor(
      [&] {
        return recorder_->HasLog(
            "Starting reconnect process, reason: Heartbeat send failed multiple times, triggering reconnect");
      },
      kWait))
      << Dump(server);
  // The session was closed (which freed the writer) and a new one was made.
  filler.join();
  EXPECT_TRUE(server.WaitFor(
      [&] { return server.accepted() >= 2 && !client->isReconnecting() && client->IsConnected(); }, kWait));
  release = true;
  server.Record("released");
}

TEST_F(SstpClientTest, ServerCallDisconnectIsAcknowledgedAndReconnectFollowsWithoutCooldown) {
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int index) {
    SessionScript script;
    if (index == 0) {
      script.after_ack = [](ServerConn& c) {
        // Wait for the PPP frame to be taken (the client's first echo), then hang up.
        return c.Write(tunneltest::ControlPacket(wirenumbers::kCallDisconnect));
      };
    }
    ServeSession(server, conn, script);
  });
  auto client = MakeClient(ConfigFor(server));
  ASSERT_TRUE(client->Connect().ok());
  StartRun(client);
  ASSERT_TRUE(server.WaitFor([&] { return Contains(server.records(), "packet:7:1001000800070000"); }, kWait));
  ASSERT_TRUE(server.WaitFor([&] { return server.accepted() >= 2 && client->connGeneration() == 2; }, kWait));
  ASSERT_TRUE(server.WaitFor([&] { return !client->isReconnecting() && client->IsConnected(); }, kWait));
  const auto sleeps = recorder_->Sleeps();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps[0], Clock::duration(500ms));  // the settle pause, no 1.5 s cool-down
  EXPECT_TRUE(recorder_->HasLog("Message loop error: server requested disconnect"));
}

// The first connection is dropped after the call, the first reconnect attempt is
// refused (so the back-off runs), every later connection is served.
void DropRefuseThenServe(ScriptedSstpServer& server, ServerConn& conn, int index) {
  if (index == 1) {
    std::string head;
    conn.ReadRequestHead(&head);
    conn.WriteText("HTTP/1.1 503 Service Unavailable\r\n\r\n");
    return;
  }
  SessionScript script;
  if (index == 0) {
    script.after_ack = [](ServerConn& c) {
      c.Close();
      return false;
    };
  }
  ServeSession(server, conn, script);
}

TEST_F(SstpClientTest, DroppedConnectionReconnectsWithDoublingBackoff) {
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int index) { DropRefuseThenServe(server, conn, index); });
  TunnelConfig config = ConfigFor(server);
  config.reconnect_delay = 3;
  auto client = MakeClient(config);
  ASSERT_TRUE(client->Connect().ok());
  EXPECT_EQ(client->connGeneration(), 1u);
  StartRun(client);
  ASSERT_TRUE(server.WaitFor(
      [&] { return server.accepted() >= 3 && client->connGeneration() == 2 && !client->isReconnecting(); }, kWait));
  EXPECT_TRUE(client->IsConnected());
  // The dropped connection may lose its set-up to the teardown; the new one has it.
  EXPECT_GE(network_->setups.load(), 1);
  EXPECT_TRUE(recorder_->HasLog("VPN connection fully established"));
  const auto sleeps = recorder_->Sleeps();
  // Attempt 1: settle; attempt 2: back-off 2 × 3 s, settle; then the health delay.
  ASSERT_GE(sleeps.size(), 4u);
  EXPECT_EQ(sleeps[0], Clock::duration(500ms));
  EXPECT_EQ(sleeps[1], Clock::duration(6s));
  EXPECT_EQ(sleeps[2], Clock::duration(500ms));
  EXPECT_EQ(sleeps[3], Clock::duration(2s));
  EXPECT_TRUE(recorder_->HasLog("Reconnect attempt 1 failed: HTTPS connection failed: HTTP response error: 503 "
                                "Service Unavailable"));
  EXPECT_TRUE(recorder_->HasLog("Reconnection successful"));
}

TEST_F(SstpClientTest, HugeConfiguredDurationsSaturate) {
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int index) { DropRefuseThenServe(server, conn, index); });
  TunnelConfig config = ConfigFor(server);
  const int64_t huge = (int64_t{1} << 55) - 1;
  config.timeout = huge;          // the call's deadline is far away, not in the past
  config.reconnect_delay = huge;  // the back-off is the cap, not a wrapped negative wait
  auto client = MakeClient(config);
  Error err = client->Connect();
  ASSERT_TRUE(err.ok()) << err.message();
  StartRun(client);
  ASSERT_TRUE(server.WaitFor(
      [&] { return server.accepted() >= 3 && client->connGeneration() == 2 && !client->isReconnecting(); }, kWait))
      << Dump(server);
  const auto sleeps = recorder_->Sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[1], Clock::duration(60s));
  EXPECT_TRUE(recorder_->HasLog("Waiting 1m0s before reconnecting"));
}

TEST_F(SstpClientTest, AllReconnectAttemptsFailingEndsTheRun) {
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int index) {
    if (index > 0) {
      std::string head;
      conn.ReadRequestHead(&head);
      conn.WriteText("HTTP/1.1 503 Service Unavailable\r\n\r\n");
      return;
    }
    SessionScript script;
    script.after_ack = [](ServerConn& c) {
      c.Close();
      return false;
    };
    ServeSession(server, conn, script);
  });
  TunnelConfig config = ConfigFor(server);
  config.max_reconnect_tries = 40;
  config.reconnect_delay = 5;
  auto client = MakeClient(config);
  ASSERT_TRUE(client->Connect().ok());
  Error run = client->RunContext(Context::Background());
  EXPECT_EQ(run.message(), "The client stopped after reaching the reconnection limit.");
  EXPECT_TRUE(client->ShouldExit());
  EXPECT_EQ(server.accepted(), 41);
  EXPECT_GE(network_->default_route_restores.load(), 1);
  std::vector<Clock::duration> backoffs;
  for (Clock::duration d : recorder_->Sleeps()) {
    if (d != Clock::duration(500ms)) backoffs.push_back(d);
  }
  ASSERT_EQ(backoffs.size(), 39u);
  EXPECT_EQ(backoffs[0], Clock::duration(10s));
  EXPECT_EQ(backoffs[1], Clock::duration(20s));
  EXPECT_EQ(backoffs[2], Clock::duration(40s));
  for (size_t i = 3; i < backoffs.size(); ++i) EXPECT_EQ(backoffs[i], Clock::duration(60s)) << i;
}

// A dialer that blocks until its context ends.
class HangingDialer : public TunnelDialer {
 public:
  Result<int> Dial(const Ctx& ctx, DialNetwork, const std::string&, const std::string&, Clock::time_point) override {
    entered = true;
    ctx->Wait();
    return ctx->Err();
  }
  std::atomic<bool> entered{false};
};

TEST_F(SstpClientTest, CancelConnectIODuringDialAndTlsHandshake) {
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) { ServeSession(server, conn); });
  {
    auto dialer = std::make_shared<HangingDialer>();
    auto client = MakeClient(ConfigFor(server), dialer);
    std::thread canceller([&] {
      while (!dialer->entered) std::this_thread::yield();
      client->cancelConnectIO();
    });
    EXPECT_EQ(client->Connect().message(), "HTTPS connection failed: context canceled");
    canceller.join();
  }
  {
    // A peer that accepts TCP and never speaks TLS.
    testsupport::LoopbackSocket listener = testsupport::LoopbackSocket::Listen();
    ASSERT_TRUE(listener.valid());
    TunnelConfig config = ConfigFor(server);
    config.server_port = listener.port();
    auto client = MakeClient(config);
    int peer = -1;
    std::thread canceller([&] {
      peer = testsupport::AcceptConnection(listener.fd());
      client->cancelConnectIO();
    });
    const auto start = Clock::now();
    EXPECT_EQ(client->Connect().message(), "HTTPS connection failed: context canceled");
    EXPECT_LT(Clock::now() - start, 5s);  // well before the 10 s dial limit
    canceller.join();
    testsupport::CloseConnection(peer);
  }
}

// The system dialer, except that the server's name never resolves.
class UnresolvableServerDialer : public TunnelDialer {
 public:
  Result<int> Dial(const Ctx& ctx, DialNetwork network, const std::string& host, const std::string& port,
                   Clock::time_point deadline) override {
    if (host == "localhost") return Error::WithCauses("lookup localhost: no such host", {kErrNameNotResolved});
    return system_->Dial(ctx, network, host, port, deadline);
  }

 private:
  std::shared_ptr<TunnelDialer> system_ = NewSystemDialer();
};

TEST_F(SstpClientTest, FallbackResolversEachGetTheirOwnLimit) {
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) { ServeSession(server, conn); });
  // A silent first resolver spends its whole limit; the second still answers in time.
  LoopbackNameServer silent(LoopbackNameServer::Mode::kSilent);
  LoopbackNameServer answering(LoopbackNameServer::Mode::kAnswer);
  TunnelConfig config = ConfigFor(server);
  config.fallback_resolvers = {silent.address(), answering.address()};
  auto client = MakeClient(config, std::make_shared<UnresolvableServerDialer>());
  Error err = client->Connect();
  ASSERT_TRUE(err.ok()) << err.message() << "\n" << Dump(server);
  EXPECT_GE(silent.queries(), 1);
  EXPECT_EQ(network_->resolved_ip(), "127.0.0.1");
  EXPECT_TRUE(recorder_->HasLog("Using resolved IP address to connect: localhost -> 127.0.0.1:" +
                                std::to_string(server.port())));
  EXPECT_TRUE(recorder_->HasLog("Successfully established connection using backup DNS"));
}

TEST_F(SstpClientTest, FailedFallbackResolutionReturnsTheFirstDialError) {
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) { ServeSession(server, conn); });
  LoopbackNameServer refusing(LoopbackNameServer::Mode::kNoSuchName);
  TunnelConfig config = ConfigFor(server);
  config.fallback_resolvers = {refusing.address()};
  auto client = MakeClient(config, std::make_shared<UnresolvableServerDialer>());
  EXPECT_EQ(client->Connect().message(), "HTTPS connection failed: lookup localhost: no such host");
  EXPECT_EQ(refusing.queries(), 2);  // A and AAAA
  // The resolver's "no such name" is its answer, not a reason to wait for another.
  EXPECT_TRUE(recorder_->HasLog(Sprintf("DNS server resolution failed: %s, lookup localhost on %s: dns: no such host",
                                        refusing.address(), refusing.address())));
  EXPECT_TRUE(recorder_->HasLog("Backup DNS resolution failed: All fallback DNS servers failed to resolve domain "
                                "localhost"));
  EXPECT_EQ(server.accepted(), 0);
}

TEST_F(SstpClientTest, CancelConnectIODuringSstpHandshake) {
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) {
    std::string head;
    if (!conn.ReadRequestHead(&head)) return;
    conn.WriteText(tunneltest::OkReply());
    tunneltest::ServerPacket packet;
    if (conn.ReadPacket(&packet)) server.Record("connect-request");
    while (conn.ReadPacket(&packet)) {
    }
  });
  auto client = MakeClient(ConfigFor(server));
  std::thread canceller([&] {
    server.WaitFor([&] { return Contains(server.records(), "connect-request"); }, kWait);
    client->cancelConnectIO();
  });
  Error err = client->Connect();
  // Nothing of the failed connect runs on: a reader task left behind would outlive the
  // client and race the process's exit.
  EXPECT_EQ(SstpConnReader::RunningTasksForTest(), 0u);
  canceller.join();
  EXPECT_EQ(err.message().rfind("SSTP handshake failed: ", 0), 0u) << err.message();
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->connGeneration(), 0u);
}

TEST_F(SstpClientTest, HandshakeNakFailsTheConnect) {
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) {
    std::string head;
    if (!conn.ReadRequestHead(&head)) return;
    conn.WriteText(tunneltest::OkReply());
    tunneltest::ServerPacket packet;
    if (conn.ReadPacket(&packet)) conn.Write(tunneltest::ControlPacket(wirenumbers::kCallConnectNak));
    while (conn.ReadPacket(&packet)) {
    }
  });
  auto client = MakeClient(ConfigFor(server));
  EXPECT_EQ(client->Connect().message(), "SSTP handshake failed: Server rejected connection (CALL_CONNECT_NAK)");
  EXPECT_EQ(SstpConnReader::RunningTasksForTest(), 0u);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->Status().Status, "error");
}

TEST_F(SstpClientTest, GenerationsCountFromOneAndWrapToOne) {
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) { ServeSession(server, conn); });
  auto client = MakeClient(ConfigFor(server));
  EXPECT_FALSE(client->isConnSessionCurrent(client->currentConnSession()));  // generation 0
  ASSERT_TRUE(client->Connect().ok());
  const SstpConnSession first = client->currentConnSession();
  EXPECT_EQ(first.generation, 1u);
  ASSERT_TRUE(client->Disconnect().ok());
  EXPECT_FALSE(client->isConnSessionCurrent(first));
  EXPECT_TRUE(client->sendSstpMessageForSession(first, wirenumbers::kEchoRequest).Is(kErrConnClosing));
  ASSERT_TRUE(client->Connect().ok());
  EXPECT_EQ(client->connGeneration(), 2u);
  ASSERT_TRUE(client->Disconnect().ok());
  client->setNextConnGenerationForTest(std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(client->Connect().ok());
  EXPECT_EQ(client->connGeneration(), 1u);
  // A local disconnect sent Call-Disconnect on the earlier connections.
  ASSERT_TRUE(server.WaitFor([&] { return Contains(server.records(), "packet:6:1001000800060000"); }, kWait));
}

TEST_F(SstpClientTest, LifecycleRules) {
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) { ServeSession(server, conn); });
  auto client = MakeClient(ConfigFor(server));
  Ctx cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  EXPECT_TRUE(client->connectNewLifecycle(cancelled).Is(kErrCanceled));
  EXPECT_EQ(server.accepted(), 0);
  // A local disconnect marks a shutdown; a fresh connect clears it and proceeds.
  ASSERT_TRUE(client->Disconnect().ok());
  EXPECT_FALSE(client->requestReconnect("test"));
  ASSERT_TRUE(client->Connect().ok());
  EXPECT_TRUE(client->IsConnected());
  // A cancelled run context tears down at once.
  EXPECT_TRUE(client->RunContext(cancelled).ok());
  EXPECT_FALSE(client->IsConnected());
}

// The set-up worker reports the session ready after its last step; a teardown that lands
// in between must still be what the client's state ends with.
TEST_F(SstpClientTest, TeardownDuringTheSetupsLastStepEndsDisconnected) {
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) { ServeSession(server, conn); });
  auto client = MakeClient(ConfigFor(server));
  std::shared_ptr<FakePpp> ppp;
  {
    std::lock_guard<std::mutex> lock(ppps_->mu);
    ASSERT_EQ(ppps_->list.size(), 1u);
    ppp = ppps_->list.front();
  }
  std::atomic<bool> reached{false};
  auto rec = recorder_;
  // Holds the set-up in its last step until the teardown has reported (bounded, for a
  // client that keeps the teardown out meanwhile).
  ppp->on_addresses = [&reached, rec] {
    reached = true;
    Eventually(
        [rec] {
          std::lock_guard<std::mutex> lock(rec->mu);
          return Contains(rec->states, "disconnected");
        },
        1s);
  };
  ASSERT_TRUE(client->Connect().ok()) << Dump(server);
  StartRun(client);
  ASSERT_TRUE(Eventually([&] { return reached.load(); }, kWait)) << Dump(server);
  EXPECT_TRUE(client->Disconnect(false).ok());
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->Status().Status, "disconnected");
  std::vector<std::string> states;
  {
    std::lock_guard<std::mutex> lock(recorder_->mu);
    states = recorder_->states;
  }
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "disconnected") << ::testing::PrintToString(states) << Dump(server);
}

TEST_F(SstpClientTest, FailedRestoreIsRetriedByTheNextDisconnect) {
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) { ServeSession(server, conn); });
  auto client = MakeClient(ConfigFor(server));
  // Nothing held and never connected: nothing to do.
  ASSERT_TRUE(client->Disconnect().ok());
  EXPECT_EQ(network_->restores, 0);
  // Network state left behind (no connection): the teardown restores, and a failed
  // restore is tried again by the next one until it succeeds.
  network_->holds = true;
  network_->failing_restores = 1;
  EXPECT_EQ(client->Disconnect().message(), "routes stuck");
  EXPECT_EQ(network_->restores, 1);
  ASSERT_TRUE(client->Disconnect().ok());
  EXPECT_EQ(network_->restores, 2);
  ASSERT_TRUE(client->Disconnect().ok());
  EXPECT_EQ(network_->restores, 2);
}

// A set-up that fails after leaving partial state, and whose clean-up (a teardown of its
// own, as the session network's) waits on the test: the local shutdown it meets must not
// return before it.
class FailingSetupNetwork : public FakeNetwork {
 public:
  Error SetupNetworkConfiguration(PppLink&) override {
    holds = true;
    return Error::New("no resolver file");
  }
  Error RestoreNetworkAfterSetupFailure(const Error&) override {
    std::unique_lock<std::mutex> lock(mu);
    cleanup_started = true;
    cv.notify_all();
    // Bounded: a client that waits for its set-up worker returns only after this.
    cv.wait_for(lock, 1s, [&] { return teardown_returned; });
    lock.unlock();
    Error err;
    if (std::shared_ptr<SstpClient> live = client.lock()) err = live->Disconnect(true);
    lock.lock();
    cleanup_finished = true;
    return err;
  }

  std::weak_ptr<SstpClient> client;
  std::mutex mu;
  std::condition_variable cv;
  bool cleanup_started = false;
  bool teardown_returned = false;
  bool cleanup_finished = false;
};

TEST_F(SstpClientTest, LocalShutdownEndsOnlyAfterAFailedSetupHasCleanedUp) {
  auto network = std::make_shared<FailingSetupNetwork>();
  network_ = network;
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) { ServeSession(server, conn); });
  auto client = MakeClient(ConfigFor(server));
  network->client = client;
  ASSERT_TRUE(client->Connect().ok()) << Dump(server);
  StartRun(client);
  {
    std::unique_lock<std::mutex> lock(network->mu);
    ASSERT_TRUE(network->cv.wait_for(lock, kWait, [&] { return network->cleanup_started; })) << Dump(server);
  }
  // The interrupt lands while the failed set-up is cleaning up.
  EXPECT_TRUE(client->Disconnect(false).ok());
  bool finished = false;
  {
    std::lock_guard<std::mutex> lock(network->mu);
    finished = network->cleanup_finished;
    network->teardown_returned = true;
    network->cv.notify_all();
  }
  EXPECT_TRUE(finished) << "the set-up worker outlived the local shutdown";
  // Nothing of the session holds the client any more: its owner's release ends it.
  for (auto& t : runners_) t.join();
  runners_.clear();
  clients_.clear();
  std::weak_ptr<SstpClient> weak = client;
  client.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(network->holds);
}

// A local shutdown returns only once a reconnect worker has ended and let go of the
// client: one that is reconnecting, and one requested just before the shutdown, which may
// not have marked itself as reconnecting yet.
TEST_F(SstpClientTest, LocalShutdownEndsOnlyAfterTheReconnectWorkerHasEnded) {
  for (const bool racing : {false, true}) {
    SCOPED_TRACE(racing ? "requested just before the shutdown" : "already reconnecting");
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto lingered = std::make_shared<std::atomic<bool>>(false);
    // The worker's first sign of life lingers there a while, whichever way it goes:
    // aborted, cancelled before or during its round, or reconnecting. A shutdown may
    // overtake a worker that already counts as reconnecting before it says so.
    auto linger = [finished, lingered] {
      if (lingered->exchange(true)) return;
      std::this_thread::sleep_for(500ms);
      *finished = true;
    };
    customize_ = [linger](SstpClientOptions& o) {
      auto log = o.log_sink;
      auto state = o.core_event_sink;
      o.log_sink = [log, linger](TunnelLogLevel level, std::string_view category, const std::string& message) {
        log(level, category, message);
        if (message.ends_with(": probe")) linger();
      };
      o.core_event_sink = [state, linger](const CoreEvent& event) {
        state(event);
        if (event.Status == "reconnecting") linger();
      };
    };
    ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) { ServeSession(server, conn); });
    auto client = MakeClient(ConfigFor(server));
    ASSERT_TRUE(client->Connect().ok()) << Dump(server);

    ASSERT_TRUE(client->requestReconnect("probe"));
    if (!racing) {
      ASSERT_TRUE(Eventually([&] { return client->isReconnecting(); }, kWait));
    }
    EXPECT_TRUE(client->Disconnect(false).ok());
    EXPECT_TRUE(*finished) << "the reconnect worker outlived the local shutdown";
    clients_.clear();
    std::weak_ptr<SstpClient> weak = client;
    client.reset();
    EXPECT_TRUE(weak.expired());
  }
}

TEST_F(SstpClientTest, DataPacketLimits) {
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) { ServeSession(server, conn); });
  auto client = MakeClient(ConfigFor(server));
  EXPECT_TRUE(client->sendSstpDataPacket(std::vector<uint8_t>{1}).Is(kErrConnNotEstablished));
  ASSERT_TRUE(client->Connect().ok());
  EXPECT_EQ(client->sendSstpDataPacket({}).message(), "Packet is empty");
  EXPECT_EQ(client->sendSstpDataPacket(std::vector<uint8_t>(65532, 0)).message(), "SSTP data packet too large: 65532");
  std::vector<uint8_t> biggest(65531, 0x5A);
  ASSERT_TRUE(client->sendSstpDataPacket(biggest).ok());
  ASSERT_TRUE(client->SendPppFrame(client->currentConnSession(), std::vector<uint8_t>{0xc0, 0x21},
                                   Context::Background())
                  .ok());
  ASSERT_TRUE(server.WaitFor([&] { return Contains(server.records(), "packet:0:10000006c021"); }, kWait));
  const auto records = server.records();
  EXPECT_TRUE(AnyStartsWith(records, "packet:0:1000ffff5a5a"));
}

TEST_F(SstpClientTest, PppWritesToAStalledPeerEndWithTheirContext) {
  std::atomic<bool> release{false};
  ScriptedSstpServer server(pki_,
                            [&](ServerConn& conn, int) { ServeSession(server, conn, StallAfterCall(server, release)); });
  struct Case {
    const char* name;
    bool deadline;  // else the context is cancelled once a write hangs
  };
  for (const Case& c : {Case{"deadline", true}, Case{"cancel", false}}) {
    SCOPED_TRACE(c.name);
    auto client = MakeClient(ConfigFor(server));
    ASSERT_TRUE(client->Connect().ok());
    const SstpConnSession session = client->currentConnSession();
    const std::vector<uint8_t> frame(16000, 0x21);

    Ctx ctx = Context::WithCancel(Context::Background());
    std::atomic<int> writes{0};
    std::atomic<bool> returned{false};
    // Cancels once one write has hung for a second (the cancel case only).
    std::thread canceller([&] {
      int last = -1;
      auto since = Clock::now();
      while (!returned.load()) {
        std::this_thread::sleep_for(20ms);
        if (writes.load() != last) {
          last = writes.load();
          since = Clock::now();
        } else if (!c.deadline && Clock::now() - since > 1s) {
          ctx->Cancel();
        }
      }
    });
    auto result = std::async(std::launch::async, [&]() -> Error {
      for (int i = 0; i < 100000; ++i) {
        Ctx write_ctx = c.deadline ? Context::WithTimeout(ctx, 1s) : ctx;
        if (Error err = client->SendPppFrame(session, frame, write_ctx)) return err;
        ++writes;
      }
      return Error();
    });
    const bool ended = result.wait_for(kWait) == std::future_status::ready;
    if (!ended) client->CloseSessionIO(session);  // unblock, so the failure is reported, not hung
    Error err = result.get();
    returned = true;
    canceller.join();
    EXPECT_TRUE(ended);
    EXPECT_GT(writes.load(), 0);
    EXPECT_FALSE(err.ok());
    (void)client->Disconnect();
  }
  release = true;
  server.Record("released");
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

TEST_F(SstpClientTest, DataPacketsSentTogetherLeaveInOneTlsRecordInOrderAndAreCounted) {
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) {
    SessionScript script;
    script.after_ack = [&](ServerConn& c) {
      // What is left of the record after each data packet shows which arrived together.
      ServerPacket packet;
      while (c.ReadPacket(&packet)) {
        if (!packet.control) server.Record(Sprintf("data:%s:rest=%d", Hex(packet.raw), c.PendingInRecord()));
      }
      return false;
    };
    ServeSession(server, conn, script);
  });
  auto client = MakeClient(ConfigFor(server));
  ASSERT_TRUE(client->Connect().ok());
  const std::vector<std::vector<uint8_t>> payloads = {{0x00, 0x21, 0x45, 1}, {0x00, 0x21, 0x45, 2, 2}, {0x00, 0x21, 0x45, 3, 3, 3}};
  const std::vector<std::span<const uint8_t>> batch(payloads.begin(), payloads.end());
  ASSERT_TRUE(client->sendSstpDataPackets(batch).ok());
  ASSERT_TRUE(client->sendSstpDataPacket(payloads[0]).ok());  // one alone leaves alone
  ASSERT_TRUE(server.WaitFor([&] { return AnyStartsWith(server.records(), "data:1000000800214501:rest=0"); }, kWait))
      << Dump(server);
  std::vector<std::string> data;
  for (const std::string& r : server.records()) {
    if (r.rfind("data:", 0) == 0) data.push_back(r);
  }
  EXPECT_EQ(data, (std::vector<std::string>{"data:1000000800214501:rest=19", "data:100000090021450202:rest=10",
                                            "data:1000000a002145030303:rest=0", "data:1000000800214501:rest=0"}));
  EXPECT_EQ(stats_->packets_sent.load(), 4u);
  EXPECT_EQ(stats_->bytes_sent.load(), 8u + 9u + 10u + 8u);
  EXPECT_EQ(stats_->packets_dropped.load(), 0u);
  // A packet the size checks refuse ends the batch there; those before it still go.
  const std::vector<uint8_t> empty;
  const std::vector<std::span<const uint8_t>> refused = {payloads[1], empty, payloads[2]};
  EXPECT_EQ(client->sendSstpDataPackets(refused).message(), "Packet is empty");
  ASSERT_TRUE(server.WaitFor([&] { return Contains(server.records(), "data:100000090021450202:rest=0"); }, kWait));
  EXPECT_EQ(stats_->packets_sent.load(), 5u);
}

// The LAN gateway's service modes: the adapter's frames leave one at a time through the
// gateway's reply admission; a frame it does not admit, or one that is not IP, is dropped
// quietly and not counted. Outside the service modes the gateway is not asked.
TEST_F(SstpClientTest, ServiceModeGatewayAdmitsEachFrameTheAdapterSends) {
  // Admits IP packets whose second byte is odd.
  class OddAdmission : public GatewayHooks {
   public:
    explicit OddAdmission(bool service) : service_(service) {}
    bool AllowsPacket(std::span<const uint8_t>) override { return true; }
    std::pair<bool, Error> WriteServiceReply(std::span<const uint8_t> ip, const std::function<Error()>& write,
                                             const std::function<bool()>& current) override {
      ++asked;
      if (!current() || ip.size() < 2 || ip[1] % 2 == 0) return {false, Error()};
      return {true, write()};
    }
    bool ServiceMode() override { return service_; }
    std::atomic<int> asked{0};

   private:
    const bool service_;
  };
  for (const bool service : {true, false}) {
    SCOPED_TRACE(service ? "service mode" : "other modes");
    auto gateway = std::make_shared<OddAdmission>(service);
    customize_ = [gateway](SstpClientOptions& options) { options.hooks.gateway = gateway; };
    ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) {
      SessionScript script;
      script.after_ack = [&](ServerConn& c) {
        ServerPacket packet;
        while (c.ReadPacket(&packet)) {
          if (!packet.control) server.Record(Sprintf("data:%s", Hex(packet.raw)));
        }
        return false;
      };
      ServeSession(server, conn, script);
    });
    auto client = MakeClient(ConfigFor(server));
    ASSERT_TRUE(client->Connect().ok());
    stats_->packets_sent = 0;
    const std::vector<std::vector<uint8_t>> payloads = {
        {0x00, 0x21, 0x45, 1}, {0x00, 0x21, 0x45, 2, 2}, {0xC0, 0x21, 0x45, 3}, {0x00, 0x57, 0x60, 5, 5}};
    const std::vector<std::span<const uint8_t>> batch(payloads.begin(), payloads.end());
    ASSERT_TRUE(client->SendSstpDataPackets(batch).ok());
    const std::string last = "data:100000090057600505";
    ASSERT_TRUE(server.WaitFor([&] { return Contains(server.records(), last); }, kWait)) << Dump(server);
    std::vector<std::string> data;
    for (const std::string& r : server.records()) {
      if (r.rfind("data:", 0) == 0) data.push_back(r);
    }
    if (service) {
      EXPECT_EQ(data, (std::vector<std::string>{"data:1000000800214501", last}));
      EXPECT_EQ(gateway->asked.load(), 3) << "the non-IP frame never reaches the gateway";
      EXPECT_EQ(stats_->packets_sent.load(), 2u);
    } else {
      EXPECT_EQ(data.size(), 4u);
      EXPECT_EQ(gateway->asked.load(), 0);
    }
    EXPECT_EQ(stats_->packets_dropped.load(), 0u);
    (void)client->Disconnect();
  }
}

// The snapshot's byte counters are the statistics' records: zero before any traffic,
// then what was sent (header included) and received; statistics without records leave
// them at zero.
TEST_F(SstpClientTest, CoreSnapshotCarriesTheStatisticsByteCounters) {
  auto traffic = std::make_shared<TrafficStatistics>();
  customize_ = [traffic](SstpClientOptions& o) { o.hooks.statistics = traffic; };
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) { ServeSession(server, conn); });
  auto client = MakeClient(ConfigFor(server));
  EXPECT_EQ(client->Status().BytesIn, 0u);
  EXPECT_EQ(client->Status().BytesOut, 0u);
  ASSERT_TRUE(client->Connect().ok()) << Dump(server);
  const std::vector<uint8_t> payload = {0x00, 0x21, 0x45, 1, 2, 3};
  ASSERT_TRUE(client->sendSstpDataPacket(payload).ok());
  ASSERT_TRUE(client->sendSstpDataPacket(payload).ok());

  // The reader counts received packets just after it hands them on, so the server's last
  // frame may still be on its way into the records when Connect returns: the snapshot
  // must match them once they have settled (and never does if it reads anything else).
  CoreSnapshot snapshot;
  ASSERT_TRUE(Eventually(
      [&] {
        const uint64_t recorded = traffic->receive().GetReceiveStats().second;
        snapshot = client->Status();
        return snapshot.BytesIn == recorded && traffic->receive().GetReceiveStats().second == recorded;
      },
      kWait))
      << "snapshot " << snapshot.BytesIn << ", records " << traffic->receive().GetReceiveStats().second;
  EXPECT_EQ(snapshot.BytesOut, 2u * (payload.size() + 4));
  EXPECT_GT(snapshot.BytesIn, 0u);  // the server's call acknowledgement at least
  EXPECT_EQ(client->sendStats(), traffic->sendStats());
  EXPECT_EQ(client->receiveStats(), traffic->receiveStats());

  customize_ = nullptr;  // the fixture's counting statistics keep no records
  ScriptedSstpServer other(pki_, [&](ServerConn& conn, int) { ServeSession(other, conn); });
  auto counting = MakeClient(ConfigFor(other));
  ASSERT_TRUE(counting->Connect().ok()) << Dump(other);
  ASSERT_TRUE(counting->sendSstpDataPacket(payload).ok());
  EXPECT_GT(stats_->bytes_sent.load(), 0u);
  EXPECT_EQ(counting->Status().BytesOut, 0u);
  EXPECT_EQ(counting->Status().BytesIn, 0u);
  EXPECT_EQ(counting->sendStats(), nullptr);
}

TEST_F(SstpClientTest, ReceivedPacketsOfOneTlsReadArriveInOrderWithControlPacketsHandledInPlace) {
  // One write of the server: 20 IP packets, an Echo-Response, a PPP control frame, 10 IP
  // packets. The IP packets take the reader's data-phase way; the two others go through
  // the message loop, each between the same packets as on the wire.
  std::vector<uint8_t> burst;
  std::vector<std::string> expected;
  auto add_ip = [&](uint8_t i) {
    std::vector<uint8_t> frame{0x00, 0x21, 0x45, i, i};
    auto packet = tunneltest::DataPacket(frame);
    burst.insert(burst.end(), packet.begin(), packet.end());
    expected.push_back("ip:" + Hex(frame));
  };
  for (uint8_t i = 0; i < 20; ++i) add_ip(i);
  auto echo = tunneltest::ControlPacket(wirenumbers::kEchoResponse);
  burst.insert(burst.end(), echo.begin(), echo.end());
  expected.push_back("Heartbeat response received");
  const std::vector<uint8_t> lcp{0xff, 0x03, 0xc0, 0x21, 0x09, 0x01, 0x00, 0x04};
  auto control = tunneltest::DataPacket(lcp);
  burst.insert(burst.end(), control.begin(), control.end());
  expected.push_back("frame:" + Hex(lcp));
  for (uint8_t i = 20; i < 30; ++i) add_ip(i);

  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) {
    SessionScript script;
    script.after_ack = [&](ServerConn& c) { return going.wait_for(kWait) == std::future_status::ready && c.Write(burst); };
    ServeSession(server, conn, script);
  });
  TunnelConfig config = ConfigFor(server);
  config.log_level = "info";  // the data-phase way stays shut while every packet is logged
  auto client = MakeClient(config);
  ASSERT_TRUE(client->Connect().ok());
  StartRun(client);
  ASSERT_TRUE(Eventually([&] { return network_->setups.load() == 1; }, kWait));  // PPP is up
  go.set_value();
  ASSERT_TRUE(Eventually([&] { return recorder_->HasLog(expected.back()) || recorder_->HasLog("frame:0021451d1d"); }, kWait))
      << Dump(server);
  std::vector<std::string> seen;
  {
    std::lock_guard<std::mutex> lock(recorder_->mu);
    for (const std::string& line : recorder_->logs) {
      if (line.rfind("ip:", 0) == 0 || line.rfind("frame:", 0) == 0 || line == "Heartbeat response received") {
        seen.push_back(line);
      }
    }
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "frame:ff03c02101010004");  // the frame that brought PPP up
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()), expected);
  // Every IP packet took the reader's way (none reached the message loop's HandleFrame),
  // several at a time: as many as each read of the connection brought.
  auto batches = ppps_->list.front()->ip_batches();
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(std::accumulate(batches.begin(), batches.end(), size_t{0}), 30u);
  EXPECT_GT(*std::max_element(batches.begin(), batches.end()), 1u);
  // Every packet read counts once, whichever way it took: the Ack, the PPP frame, the burst.
  std::array<uint8_t, 32> nonce;
  nonce.fill(0x11);
  EXPECT_EQ(stats_->packets_received.load(), 2u + 32u);
  EXPECT_EQ(stats_->bytes_received.load(), tunneltest::CallConnectAck(nonce).size() + 12u + burst.size());
}

TEST_F(SstpClientTest, HealthProbeIgnoresAnEchoResponseFromBeforeItsStart) {
  for (const bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "server answers the probe" : "server never answers");
    ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) {
      SessionScript script;
      script.answer_echoes = answers;
      // An Echo-Response nobody asked for: it predates the probe.
      script.after_ack = [](ServerConn& c) { return c.Write(tunneltest::ControlPacket(wirenumbers::kEchoResponse)); };
      ServeSession(server, conn, script);
    });
    TunnelConfig config = ConfigFor(server);
    config.health_probe_timeout = 300ms;
    auto client = MakeClient(config);
    ASSERT_TRUE(client->Connect().ok());
    ASSERT_TRUE(server.WaitFor(
        [&] { return recorder_->HasLog("Received SSTP control message type: 0x0009, length: 8"); }, kWait));
    const SstpConnSession session = client->currentConnSession();
    EXPECT_EQ(client->verifyConnectionHealth(), answers);
    // A failed probe leaves the session's I/O closed.
    if (!answers) {
      EXPECT_FALSE(client->sendSstpMessageForSession(session, wirenumbers::kEchoRequest).ok());
    } else {
      EXPECT_TRUE(client->sendSstpMessageForSession(session, wirenumbers::kEchoRequest).ok());
    }
    (void)client->Disconnect();
  }
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

// The uplink as the gateway wait sees it: the gateway shows up at the given lookup
// (never when 0); repairs and lookups are counted.
struct FakeUplink : ReconnectReadiness, RecoveryBaseline {
  std::atomic<int> gateway_at{1};
  std::atomic<bool> active{false};
  std::atomic<int> lookups{0};
  std::atomic<int> repairs{0};
  bool Available() override { return true; }
  Result<PhysicalGateway> PhysicalDefaultGateway() override {
    const int n = ++lookups;
    if (gateway_at != 0 && n >= gateway_at) return PhysicalGateway{"10.0.0.1", ""};
    return Error::New("default gateway is empty");
  }
  bool HasActiveNetworkInterface() override { return active; }
  Error Capture() override { return Error(); }
  Error Clear() override { return Error(); }
  Error RepairResidualNetworkState() override {
    ++repairs;
    return Error::New("route not back yet");
  }
};

// The first connection is dropped after the call; every later one is served.
void DropThenServe(ScriptedSstpServer& server, ServerConn& conn, int index) {
  SessionScript script;
  if (index == 0) {
    script.after_ack = [](ServerConn& c) {
      c.Close();
      return false;
    };
  }
  ServeSession(server, conn, script);
}

int CountLogs(Recorder& rec, const std::string& text) {
  std::lock_guard<std::mutex> lock(rec.mu);
  return static_cast<int>(std::count(rec.logs.begin(), rec.logs.end(), text));
}

TEST_F(SstpClientTest, GatewayPresentAtOnceLetsTheReconnectGoWithoutARepair) {
  auto uplink = std::make_shared<FakeUplink>();
  uplink->active = true;
  readiness_ = uplink;
  recovery_ = uplink;
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int index) { DropThenServe(server, conn, index); });
  std::shared_ptr<SstpClient> client;
  ASSERT_NO_FATAL_FAILURE(RunUntilReconnected(server, &client));
  EXPECT_TRUE(recorder_->HasLog("Waiting up to 15s for the physical default gateway before reconnect"));
  EXPECT_TRUE(recorder_->HasLog("Physical default gateway is ready: 10.0.0.1 (interface: -)"));
  EXPECT_EQ(uplink->repairs.load(), 0);
}

TEST_F(SstpClientTest, ActiveInterfaceWithoutGatewayRepairsAtOnceThenAtMostEveryTwoSeconds) {
  auto uplink = std::make_shared<FakeUplink>();
  uplink->active = true;
  uplink->gateway_at = 14;
  readiness_ = uplink;
  recovery_ = uplink;
  real_sleeps_ = true;
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int index) { DropThenServe(server, conn, index); });
  TunnelConfig config = ConfigFor(server);
  config.reconnect_settle = 1ms;
  config.reconnect_health_delay = 1ms;
  config.reconnect_gateway_poll_interval = 200ms;
  auto client = MakeClient(config);
  ASSERT_TRUE(client->Connect().ok());
  StartRun(client);
  ASSERT_TRUE(Eventually([&] { return uplink->lookups.load() >= 1; }, kWait));
  const auto start = Clock::now();
  ASSERT_TRUE(server.WaitFor([&] { return client->connGeneration() == 2; }, 20s)) << Dump(server);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(uplink->repairs.load(), 2);  // at once, and again after 2 s of thirteen 200 ms lookups
  EXPECT_LE(uplink->repairs.load(), 1 + static_cast<int>(elapsed / 2s));
  EXPECT_TRUE(recorder_->HasLog("Reconnect gateway repair attempt did not restore route yet: route not back yet"));
}

TEST_F(SstpClientTest, NoGatewayAndNoInterfaceKeepsWaitingWithWarningsUntilTheDisconnect) {
  auto uplink = std::make_shared<FakeUplink>();
  uplink->gateway_at = 0;
  readiness_ = uplink;
  recovery_ = uplink;
  real_sleeps_ = true;
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int index) { DropThenServe(server, conn, index); });
  TunnelConfig config = ConfigFor(server);
  config.reconnect_settle = 1ms;
  config.reconnect_gateway_wait_timeout = 150ms;
  config.reconnect_gateway_poll_interval = 20ms;
  auto client = MakeClient(config);
  ASSERT_TRUE(client->Connect().ok());
  StartRun(client);
  const std::string timeout = "Timed out waiting 150ms for the physical default gateway before reconnect: default gateway is empty";
  const std::string go_on =
      "Physical network is still not ready, continuing to wait before starting reconnect attempts: default gateway is empty";
  ASSERT_TRUE(Eventually([&] { return CountLogs(*recorder_, go_on) >= 3; }, kWait)) << Dump(server);
  EXPECT_GE(CountLogs(*recorder_, timeout), 3) << Dump(server);
  EXPECT_EQ(uplink->repairs.load(), 0);
  EXPECT_EQ(server.accepted(), 1);  // no attempt was spent
  (void)client->Disconnect();
  EXPECT_TRUE(Eventually([&] { return !client->isReconnecting(); }, kWait));
  EXPECT_TRUE(recorder_->HasLog("Reconnect cancelled while waiting for physical network: context canceled") ||
              recorder_->HasLog("Reconnect cancelled while waiting for physical network: reconnect cancelled while "
                                "waiting for physical network"));
}

TEST_F(SstpClientTest, SetupWaitOutcomes) {
  // The wait's limit is short only where it must run out: PPP and a set-up that does not
  // wait took over 300 ms on a loaded machine.
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    std::chrono::milliseconds limit;
    Error error;
    std::string want;
  };
  const Error refused = Error::New("setup refused");
  const Case cases[] = {
      {"set-up error wins and closes the session", 0ms, 10s, refused,
       "complete PPP and network configuration: setup refused"},
      {"no result within the limit", 3000ms, 300ms, Error(),
       "complete PPP and network configuration: waiting for PPP/network configuration: context deadline exceeded"},
      {"success", 0ms, 10s, Error(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    network_ = std::make_shared<FakeNetwork>();
    network_->setup_delay = c.delay;
    network_->setup_error = c.error;
    std::atomic<bool> ended{false};
    ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) {
      ServeSession(server, conn);
      ended = true;
    });
    TunnelConfig config = ConfigFor(server);
    config.reconnect_network_ready_timeout = c.limit;
    config.max_reconnect_tries = 1;
    auto client = MakeClient(config);
    client->setShouldExit(true);  // a failed set-up must not start a reconnect here
    Error err = client->connectAndAwaitNetwork(Context::Background());
    EXPECT_EQ(err.message(), c.want) << Dump(server);
    if (c.want.empty()) {
      EXPECT_TRUE(client->IsConnected());
    } else {
      // The session's I/O was closed: the server sees the stream end.
      EXPECT_TRUE(Eventually([&] { return ended.load(); }, kWait)) << Dump(server);
    }
    (void)client->Disconnect();
  }
}

// A set-up that fails takes the session down while it restores the network; the connect
// still ends with the set-up's own cause, not with the closed connection it saw first.
TEST_F(SstpClientTest, FailedSetUpThatClosesTheSessionReportsItsOwnCause) {
  network_ = std::make_shared<FakeNetwork>();
  network_->setup_error = Error::New("resolver file /etc/resolv.conf is a symbolic link");
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) { ServeSession(server, conn); });
  TunnelConfig config = ConfigFor(server);
  config.reconnect_network_ready_timeout = 10s;
  config.max_reconnect_tries = 1;
  auto client = MakeClient(config);
  client->setShouldExit(true);
  network_->on_setup_failure = [&client] {
    client->cancelConnectIO();                                   // the session's I/O ends here
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the restore takes a while
  };
  Error err = client->connectAndAwaitNetwork(Context::Background());
  EXPECT_EQ(err.message(), "complete PPP and network configuration: resolver file /etc/resolv.conf is a symbolic link")
      << Dump(server);
  network_->on_setup_failure = nullptr;
  (void)client->Disconnect();
  // The reader that cancelConnectIO stopped has ended by the time the shutdown returns.
  EXPECT_EQ(SstpConnReader::RunningTasksForTest(), 0u);
}

// Each replacement stands in for its own step only; the uplink hooks behind the steps
// that were replaced are never asked.
TEST_F(SstpClientTest, ReadinessOverridesReplaceTheirGatewayWaitSteps) {
  struct Calls {
    std::atomic<int> gateway_waits{0};
    std::atomic<int> active_tests{0};
    std::atomic<int> repairs{0};
  };
  struct Case {
    const char* name;
    std::function<void(SstpClientOptions&, std::shared_ptr<Calls>)> set;
    int gateway_at;  // of the uplink (0: never)
    int want_gateway_waits, want_repairs, want_uplink_lookups;
  };
  const Case cases[] = {
      {"gateway wait: an error keeps waiting, success lets the attempt go",
       [](SstpClientOptions& o, std::shared_ptr<Calls> calls) {
         o.reconnectGatewayWaitFn = [calls] {
           return ++calls->gateway_waits == 1 ? Error::New("uplink still down") : Error();
         };
       },
       0, 2, 0, 0},
      {"active-interface test and repair: the repair runs once at once, not the recovery's",
       [](SstpClientOptions& o, std::shared_ptr<Calls> calls) {
         o.reconnectHasActiveNetworkFn = [calls] {
           ++calls->active_tests;
           return true;
         };
         o.reconnectRepairNetworkFn = [calls] {
           ++calls->repairs;
           return Error::New("route not back yet");
         };
       },
       3, 0, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = std::make_shared<Calls>();  // the client may outlive this pass
    auto uplink = std::make_shared<FakeUplink>();
    uplink->gateway_at = c.gateway_at;
    readiness_ = uplink;
    recovery_ = uplink;
    customize_ = [&](SstpClientOptions& o) { c.set(o, calls); };
    recorder_ = std::make_shared<Recorder>();
    ScriptedSstpServer server(pki_, [&](ServerConn& conn, int index) { DropThenServe(server, conn, index); });
    std::shared_ptr<SstpClient> client;
    ASSERT_NO_FATAL_FAILURE(RunUntilReconnected(server, &client));
    EXPECT_EQ(calls->gateway_waits.load(), c.want_gateway_waits);
    EXPECT_EQ(calls->repairs.load(), c.want_repairs);
    EXPECT_EQ(uplink->lookups.load(), c.want_uplink_lookups);
    EXPECT_EQ(uplink->repairs.load(), 0);
    if (c.want_gateway_waits > 0) {
      EXPECT_EQ(CountLogs(*recorder_, "Physical network is still not ready, continuing to wait before starting "
                                      "reconnect attempts: uplink still down"),
                1);
    } else {
      EXPECT_GE(calls->active_tests.load(), 1);
      EXPECT_TRUE(recorder_->HasLog("Reconnect gateway repair attempt did not restore route yet: route not back yet"));
    }
    (void)client->Disconnect();
    for (auto& t : runners_) t.join();
    runners_.clear();
  }
}

// The set-up wait's replacement gets the connect's result queue and its answer is the
// connect's outcome, without waiting for the set-up worker.
TEST_F(SstpClientTest, SetupWaitOverrideDecidesTheConnectOutcome) {
  network_->setup_delay = 3000ms;
  auto seen = std::make_shared<std::shared_ptr<ResultSlot>>();
  customize_ = [&](SstpClientOptions& o) {
    o.reconnectNetworkReadyFn = [seen](const std::shared_ptr<ResultSlot>& results) {
      *seen = results;
      return Error::New("uplink not ready");
    };
  };
  ScriptedSstpServer server(pki_, [&](ServerConn& conn, int) { ServeSession(server, conn); });
  TunnelConfig config = ConfigFor(server);
  config.max_reconnect_tries = 1;
  auto client = MakeClient(config);
  client->setShouldExit(true);
  Error err = client->connectAndAwaitNetwork(Context::Background());
  EXPECT_EQ(err.message(), "complete PPP and network configuration: uplink not ready") << Dump(server);
  EXPECT_NE(*seen, nullptr);
}

TEST(GoDurationTest, PrintsDurationsAsGoDoes) {
  const std::pair<Clock::duration, std::string> cases[] = {
      {0s, "0s"},           {999ns, "999ns"},     {1500ns, "1.5\u00b5s"},   {150ms, "150ms"},
      {1500ms, "1.5s"},     {10s, "10s"},         {60s, "1m0s"},         {300s, "5m0s"},
      {3661s, "1h1m1s"},    {-2s, "-2s"},         {1999876543ns, "1.999876543s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(GoDuration(d), text);
}

}  // namespace
}  // namespace velora
