// One network exit end to end, in four network namespaces made by the test: a remote
// client, a relay, the exit and a target server. The control service double (inside the
// exit's namespace) hands the exit a session command when a client reaches the relay
// double; the exit dials the relay, writes its preamble and serves the client's SSTP
// session into its packet gateway, which reaches the target.
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/cli/corvel_support.h"
#include "internal/runtime/format.h"
#include "internal/vpncore/mschapv2.h"
#include "ternwick/exit/control_engine.h"
#include "ternwick/exit/session_handler.h"
#include "ternwick/internal/sstp/http_switch.h"
#include "ternwick/internal/sstp/packet.h"
#include "ternwick/packetgateway/native_socket_test_util.h"
#include "testpeer/relay_double.h"
#include "testpeer/test_certificate.h"
#include "testsupport/exit_control_endpoints.h"
#include "testsupport/netns.h"
#include "testsupport/test_servers.h"

namespace velora::ternwick::exit {
namespace {

using namespace std::chrono_literals;
using cli::testing::Process;
using cli::testing::ProcessOptions;
using testsupport::NetNs;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += Sprintf("%02x", p[i]);
  return out;
}

std::string Sha256Hex(const std::string& data) {
  uint8_t digest[32];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
  return Hex(digest, 32);
}

class NamespacePath : public NetworkPath {
 public:
  explicit NamespacePath(const NetNs* ns) : dial_(packetgateway::SocketDialer(ns)) {}
  Result<std::shared_ptr<packetgateway::NativeConn>> DialContext(const Ctx& ctx, const std::string& network,
                                                                 const std::string& address) override {
    return dial_(ctx, network == "tcp" ? "tcp4" : network, address);
  }
  Error Validate(const Ctx&) override { return Error(); }
  Error Close() override { return Error(); }

 private:
  packetgateway::DialFunc dial_;
};

class NamespaceNetwork : public NetworkProvider {
 public:
  explicit NamespaceNetwork(const NetNs* ns) : ns_(ns) {}
  Result<std::shared_ptr<NetworkPath>> Acquire(const Ctx&) override {
    return std::shared_ptr<NetworkPath>(std::make_shared<NamespacePath>(ns_));
  }

 private:
  const NetNs* ns_;
};

class SameGrant : public DeviceRefresher {
 public:
  Result<DeviceGrant> Refresh(const Ctx&, const DeviceIdentity& identity, const std::string& token,
                              const std::shared_ptr<NetworkPath>&) override {
    return DeviceGrant{identity, token};
  }
};

// The lab's target is a private address, which the public default policy refuses.
class AllowAll : public packetgateway::Policy {
 public:
  bool Allow(const std::string&, const packetgateway::Target&) const override { return true; }
};

Error Link(const NetNs& a, const std::string& a_dev, const std::string& a_addr, const NetNs& b,
           const std::string& b_dev, const std::string& b_addr) {
  if (Error err = testsupport::RunCommand({"ip", "link", "add", a_dev, "netns", a.name(), "type", "veth", "peer",
                                           "name", b_dev, "netns", b.name()})) {
    return err;
  }
  for (auto [ns, dev, addr] : {std::tuple{&a, a_dev, a_addr}, std::tuple{&b, b_dev, b_addr}}) {
    if (Error err = ns->Exec({"ip", "addr", "add", addr + "/24", "dev", dev})) return err;
    if (Error err = ns->Exec({"ip", "link", "set", dev, "up"})) return err;
  }
  return Error();
}

constexpr char kPassword[] = "exit-pass-1";

class ExitSessionLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and iproute2";
    for (auto* slot : {&client_, &relay_, &exit_, &target_}) {
      auto ns = NetNs::Create("xl");
      ASSERT_TRUE(ns.ok()) << ns.error().message();
      *slot = std::move(*ns);
    }
    ASSERT_FALSE(Link(*client_, "to-relay", "10.81.0.2", *relay_, "to-client", "10.81.0.1"));
    ASSERT_FALSE(Link(*relay_, "to-exit", "10.82.0.1", *exit_, "to-relay", "10.82.0.2"));
    ASSERT_FALSE(Link(*exit_, "to-target", "10.83.0.1", *target_, "to-exit", "10.83.0.2"));
    ASSERT_FALSE(client_->Exec({"ip", "route", "add", "default", "via", "10.81.0.1"}));

    ASSERT_FALSE(testpeer::WriteSelfSignedCertificate("10.82.0.1", dir_ / "exit-side.pem", dir_ / "exit-side.key"));
    ASSERT_FALSE(
        testpeer::WriteSelfSignedCertificate("10.81.0.1", dir_ / "client-side.pem", dir_ / "client-side.key"));
    ASSERT_FALSE(relay_->RunInside([&] {
      testpeer::RelayDoubleOptions o;
      o.exit_cert_file = dir_ / "exit-side.pem";
      o.exit_key_file = dir_ / "exit-side.key";
      o.client_cert_file = dir_ / "client-side.pem";
      o.client_key_file = dir_ / "client-side.key";
      o.exit_address = "10.82.0.1";
      o.client_address = "10.81.0.1";
      auto started = testpeer::RelayDouble::Start(o);
      if (started.ok()) relayDouble_ = std::move(*started);
    }));
    ASSERT_TRUE(relayDouble_);
    ASSERT_FALSE(exit_->RunInside([&] {
      service_ = std::make_unique<testsupport::HttpsServiceDouble>(pki_);
      testsupport::ExitControlSettings s;
      s.poll_hold = 200ms;
      control_ = std::make_unique<testsupport::ExitControlEndpoints>(*service_, s);
    }));
    auto hash = vpncore::NtPasswordHash(kPassword);
    ASSERT_TRUE(hash.ok());
    control_->SetAccounts(R"([{"lease_id":"lease-1","account_id":"acct-1","username":"alice",)"
                          R"("password_verifier":"nt-hash:)" + Hex(hash->data(), hash->size()) +
                          R"(","auth_protocol":"mschapv2","assigned_ip":"10.0.0.2","server_ip":"10.0.0.1",)"
                          R"("dns_servers":["10.83.0.2"],"max_sessions":1,"expires_at":"2099-01-01T00:00:00Z"}])");
    relayDouble_->OnClient([this] {
      const int n = ++sessions_;
      control_->QueueCommand(
          R"({"command":"SSTP_SESSION_OPEN","session_id":"sess-)" + std::to_string(n) +
          R"(","lease_id":"lease-1","account_id":"acct-1","gateway_id":"gateway-1","device_id":"device-1",)"
          R"("assigned_ip":"10.0.0.2","username":"alice","middle_data_host":"10.82.0.1","middle_data_port":)" +
          std::to_string(relayDouble_->exit_port()) + R"(,"one_time_token":"ott-)" + std::to_string(n) +
          R"(","expires_in_ms":15000,"stream_type":"sstp","public_certificate_sha256":")" +
          relayDouble_->client_certificate_hex() + "\"}");
    });
    StartExit();
  }

  void TearDown() override {
    if (ctx_) ctx_->Cancel();
    if (runner_.joinable()) runner_.join();
    relayDouble_.reset();
    control_.reset();
    service_.reset();
  }

  void StartExit() {
    SessionOptions so;
    so.RootCAs = ReadFile(dir_ / "exit-side.pem");
    so.TargetPolicy = std::make_shared<AllowAll>();
    ControlOptions options;
    options.Sessions = NewSSTPSessionHandler(so);
    options.Refresher = std::make_shared<SameGrant>();
    options.Network = std::make_shared<NamespaceNetwork>(exit_.get());
    options.RootCAs = ReadFile(pki_.ca_file());
    options.Timing.watch = 50ms;
    options.Timing.cadence = 2s;
    engine_ = NewControlEngine(options);
    env_.RunID = "run";
    env_.Identity = DeviceIdentity{"key", "owner", "device-1", service_->base_url(), "ref", WallClock::now() + 1h};
    env_.DeviceToken = "device-token";
    env_.Network = std::make_shared<NamespacePath>(exit_.get());
    env_.Scope = "platform_pool";
    env_.Changes = std::make_shared<Mailbox<std::string>>();
    ctx_ = Context::WithCancel(Context::Background());
    runner_ = std::thread([this] {
      result_ = engine_->Run(ctx_, env_, [this](const Update& u) {
        std::lock_guard<std::mutex> lock(mu_);
        updates_.push_back(u);
      });
    });
  }

  bool WaitUpdate(const std::function<bool(const Update&)>& pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (const Update& u : updates_) {
          if (pred(u)) return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool WaitReports(size_t n, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (control_->reports().size() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return control_->reports().size() >= n;
  }

  cli::testing::TempDir dir_;
  tunneltest::TestPki pki_;
  std::unique_ptr<NetNs> client_, relay_, exit_, target_;
  std::unique_ptr<testpeer::RelayDouble> relayDouble_;
  std::unique_ptr<testsupport::HttpsServiceDouble> service_;
  std::unique_ptr<testsupport::ExitControlEndpoints> control_;
  std::atomic<int> sessions_{0};
  std::shared_ptr<Engine> engine_;
  RunEnvironment env_;
  Ctx ctx_;
  Error result_;
  std::thread runner_;
  std::mutex mu_;
  std::vector<Update> updates_;
};

TEST_F(ExitSessionLab, CorvelDownloadsThroughTheRelayAndTheExitAndItsDisconnectIsReported) {
  ASSERT_TRUE(WaitUpdate([](const Update& u) { return u.State == "ready"; }, 20s));
  std::string blob(3 << 20, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto http = testsupport::TestHttpServer::Start(*target_, "10.83.0.2", [&](const std::string&, int) {
    return testsupport::TestHttpServer::Response("200 OK", blob);
  });
  ASSERT_TRUE(http.ok()) << http.error().message();

  {
    std::ofstream(dir_ / "x.yaml") << "server_host: \"10.81.0.1\"\nserver_port: " << relayDouble_->client_port()
                                   << "\nusername: \"alice\"\npassword: \"" << kPassword
                                   << "\"\nverify_cert: true\nca_cert_file: \"" << (dir_ / "client-side.pem")
                                   << "\"\ntun_interface: \"cvtun0\"\nmtu: 1400\nuserspace_routing: true\ntimeout: 30\n";
  }
  cli::testing::TempDir state;
  ProcessOptions po;
  po.argv = {"ip", "netns", "exec", client_->name(), cli::testing::CorvelPath(), "connect", "-c", dir_ / "x.yaml"};
  po.cwd = dir_.path();
  po.env = {{"LANG", "C.UTF-8"}, {"ProgramData", state.path()}};
  Process corvel(po);
  const auto end = std::chrono::steady_clock::now() + 40s;
  bool up = false;
  while (!up && std::chrono::steady_clock::now() < end) {
    std::string out;
    (void)client_->Exec({"ip", "-4", "-o", "addr", "show", "dev", "cvtun0"}, &out);
    up = out.find("inet 10.0.0.2") != std::string::npos;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << corvel.Out() << corvel.Err();
  ASSERT_TRUE(WaitUpdate([](const Update& u) { return u.State == "in_use" && u.Sessions == 1; }, 10s));
  ASSERT_FALSE(client_->Exec({"ip", "route", "add", "10.83.0.0/24", "dev", "cvtun0"}));
  std::string fetched;
  Error got = client_->Exec({"curl", "-s", "--max-time", "60", "-o", dir_ / "fetched",
                             "http://10.83.0.2:" + std::to_string((*http)->port()) + "/blob"});
  ASSERT_FALSE(got) << got.message();
  fetched = ReadFile(dir_ / "fetched");
  EXPECT_EQ(fetched.size(), blob.size());
  EXPECT_EQ(Sha256Hex(fetched), Sha256Hex(blob));

  corvel.Signal(SIGINT);  // the client leaves with a Call-Disconnect
  EXPECT_EQ(corvel.Wait(30s), 0) << corvel.Out() << corvel.Err();
  ASSERT_TRUE(WaitReports(1, 10s));
  const std::string report = control_->reports()[0];
  EXPECT_NE(report.find(R"("reason":"session_closed")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("authenticated":true)"), std::string::npos) << report;
  EXPECT_EQ(relayDouble_->status().one_time_token, "ott-1");
  EXPECT_TRUE(control_->violations().empty()) << control_->violations()[0];
}

// A scripted remote client that sends Call-Connected before any CHAP exchange.
TEST_F(ExitSessionLab, CallConnectedBeforeChapGivesBindingFailedAndCallAbort) {
  ASSERT_TRUE(WaitUpdate([](const Update& u) { return u.State == "ready"; }, 20s));
  std::vector<uint8_t> received;
  ASSERT_FALSE(client_->RunInside([&] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(relayDouble_->client_port()));
    inet_pton(AF_INET, "10.81.0.1", &addr.sin_addr);
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) == 1) {
        const std::string request = std::string(sstp::kDuplexRequestLine) +
                                    "\r\nHost: 10.81.0.1\r\nSSTPCORRELATIONID: {x}\r\n"
                                    "Content-Length: 18446744073709551615\r\n\r\n";
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        const uint8_t protocol[] = {0x00, 0x01};
        sstp::Attribute attribute{sstp::kEncapsulatedProtocolID, protocol};
        auto ccr = *sstp::Control(sstp::kCallConnectRequest, std::span<const sstp::Attribute>(&attribute, 1));
        SSL_write(ssl, ccr.data(), static_cast<int>(ccr.size()));
        std::vector<uint8_t> connected(112, 0);
        connected[0] = 0x10;
        connected[1] = 0x01;
        connected[3] = 112;
        connected[5] = sstp::kCallConnected;
        connected[7] = 1;
        connected[9] = sstp::kCryptoBinding;
        connected[11] = 104;
        connected[15] = 0x02;
        SSL_write(ssl, connected.data(), static_cast<int>(connected.size()));
        uint8_t buf[4096];
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) received.insert(received.end(), buf, buf + n);
      }
      SSL_free(ssl);
    }
    ::close(fd);
    SSL_CTX_free(ctx);
  }));
  ASSERT_TRUE(WaitReports(1, 10s));
  EXPECT_NE(control_->reports()[0].find(R"("reason":"binding_failed")"), std::string::npos) << control_->reports()[0];
  // After the HTTP reply, the Call-Connect-Ack and LCP, the last packet is a Call-Abort.
  const std::string text(received.begin(), received.end());
  const size_t body = text.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  size_t at = body + 4;
  int lastType = -1;
  while (at + 4 <= received.size()) {
    const size_t n = static_cast<size_t>(received[at + 2] & 0x0f) << 8 | received[at + 3];
    if (n < 4 || at + n > received.size()) break;
    if (received[at + 1] == 1) lastType = received[at + 4] << 8 | received[at + 5];
    at += n;
  }
  EXPECT_EQ(lastType, sstp::kCallAbort);
}

}  // namespace
}  // namespace velora::ternwick::exit
