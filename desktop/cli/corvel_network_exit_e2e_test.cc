// `corvel network-exit` end to end: the real program in a namespace whose only uplink
// leads to a second namespace holding the account and control service doubles. The
// exit dials over its physical path, so the doubles sit behind that link.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/runtime/format.h"
#include "internal/vpncore/mschapv2.h"
#include "testpeer/relay_double.h"
#include "testpeer/test_certificate.h"
#include "testsupport/exit_account_endpoints.h"
#include "testsupport/exit_control_endpoints.h"
#include "testsupport/file_text.h"
#include "testsupport/https_service_double.h"
#include "testsupport/netns.h"
#include "testsupport/program_runner.h"
#include "testsupport/test_servers.h"
#include "testsupport/tls_test_server.h"

namespace velora::cli {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::ProcessOptions;
using testing::TempDir;

constexpr char kServiceAddress[] = "10.77.0.1";

class CorvelNetworkExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = testsupport::VethPair::Create("nx", kServiceAddress, "10.77.0.2");
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    link_ = std::move(*pair);
    // The exit takes only an uplink that has its carrier.
    std::string state;
    for (int i = 0; i < 100 && state.find("LOWER_UP") == std::string::npos; ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      state.clear();
      ASSERT_FALSE(link_.b->Exec({"ip", "link", "show", link_.b_dev}, &state));
    }
    ASSERT_NE(state.find("LOWER_UP"), std::string::npos) << state;
    ASSERT_FALSE(link_.b->Exec({"ip", "route", "add", "default", "via", kServiceAddress}));
    ASSERT_FALSE(link_.b->GiveResolverFile(std::string("nameserver ") + kServiceAddress + "\n"));
    std::filesystem::create_directories(dir_ / "uplink-sysfs");
    std::ofstream(dir_ / "uplink-sysfs/device") << "";
    std::filesystem::create_directories(dir_ / "machine-lock");
    std::filesystem::permissions(dir_ / "machine-lock", std::filesystem::perms::owner_all);
    // The doubles listen on the service namespace's loopback; its link address is
    // forwarded there.
    ASSERT_FALSE(link_.a->RunInside([&] {
      service_ = std::make_unique<testsupport::HttpsServiceDouble>(pki_);
      testsupport::ExitAccountSettings account;
      account.middle_host = kServiceAddress;
      account.middle_port = service_->port();
      account.sstp_token = "device-token";  // what the control double expects
      accounts_ = std::make_unique<testsupport::ExitAccountEndpoints>(*service_, account);
      controls_ = std::make_unique<testsupport::ExitControlEndpoints>(*service_);
    }));
    const std::string port = std::to_string(service_->port());
    ASSERT_FALSE(link_.a->Exec({"sysctl", "-qw", "net.ipv4.conf.all.route_localnet=1"}));
    ASSERT_FALSE(link_.a->Exec({"iptables", "-t", "nat", "-A", "PREROUTING", "-d", kServiceAddress, "-p", "tcp",
                                "--dport", port, "-j", "DNAT", "--to-destination", "127.0.0.1:" + port}));
  }

  void TearDown() override {
    controls_.reset();
    accounts_.reset();
    service_.reset();
  }

  std::string api() const { return "https://" + std::string(kServiceAddress) + ":" + std::to_string(service_->port()); }

  // The program in the exit's namespace. Its uplink is a veth; in the program's own mount
  // namespace a folder with a "device" entry stands over the veth's sysfs folder, so the
  // uplink counts as the hardware adapter the exit insists on. The machine's exit lock
  // folder is the test's own there too, and the credential folder lives in the test's own
  // state folder ($ProgramData), so cases running side by side neither take each other's
  // exit nor see each other's credentials.
  ProcessOptions corvel(std::vector<std::string> args) const {
    ProcessOptions o;
    o.argv = {"ip", "netns", "exec", link_.b->name(), "sh", "-c",
              "mkdir -p /run/kestrune && mount --bind \"$0\" /sys/class/net/" + link_.b_dev +
                  "/ && mount --bind \"$1\" /run/kestrune && shift 1 && exec \"$@\"",
              dir_ / "uplink-sysfs", dir_ / "machine-lock", testing::CorvelPath(),
              "network-exit"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir_.path();
    o.env = {{"LANG", "C.UTF-8"},
             {"HOME", dir_ / "home"},
             {"XDG_CONFIG_HOME", dir_ / "config"},
             {"ProgramData", dir_ / "programdata"},
             {"SSL_CERT_FILE", trustFile_.empty() ? pki_.ca_file() : trustFile_}};
    return o;
  }

  // Runs a command to its end; its status, standard output and error.
  struct Outcome {
    int status = -1;
    std::string out, err;
  };
  Outcome run(std::vector<std::string> args, const std::string& input = "") const {
    Process p(corvel(std::move(args)));
    if (!input.empty()) p.Write(input);
    p.CloseInput();
    Outcome o;
    o.status = p.Wait(60s).value_or(-1);
    p.JoinReaders();
    o.out = p.Out();
    o.err = p.Err();
    return o;
  }

  // A run's standard output, one snapshot a line.
  static std::vector<nlohmann::json> jsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  // The credential entries (the program's machine credential folder) that hold a
  // network-exit credential (each entry file: the target's length, a line break, the
  // target, the secret).
  std::vector<std::string> exitCredentialEntries() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "programdata/Corvel/credentials", ec)) {
      std::ifstream in(entry.path());
      std::string length, rest;
      std::getline(in, length);
      std::getline(in, rest);
      if (rest.find("/network-exit/v1/") != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
  }

  std::string trustFile_;  // the program's system roots; empty: the test CA alone
  tunneltest::TestPki pki_{{kServiceAddress}};
  TempDir dir_;
  testsupport::VethPair link_;
  std::unique_ptr<testsupport::HttpsServiceDouble> service_;
  std::unique_ptr<testsupport::ExitAccountEndpoints> accounts_;
  std::unique_ptr<testsupport::ExitControlEndpoints> controls_;
};

TEST_F(CorvelNetworkExitTest, LoginRunStopAndLogoutAsAUserWouldTypeThem) {
  // Sign in with the password on a pipe: one JSON line.
  Outcome login = run({"login", "--password-stdin", "--api", api(), "--account", " alice "}, "secret\n");
  ASSERT_EQ(login.status, 0) << login.err;
  ASSERT_EQ(std::count(login.out.begin(), login.out.end(), '\n'), 1) << login.out;
  const auto identity = nlohmann::json::parse(login.out);
  EXPECT_EQ(identity["signedIn"], true);
  EXPECT_EQ(identity["accountLabel"], "alice");
  EXPECT_EQ(accounts_->count("register"), 1);
  EXPECT_EQ(login.out.find("secret"), std::string::npos);

  // The foreground run: the current snapshot first, "ready" on the way, the final one
  // last, and status 0 after Ctrl+C. It runs until then, so the second console below
  // surely meets it (a run with a short duration could end before a slow machine had
  // started that console).
  Process running(corvel({"run", "--share-platform-pool"}));
  ASSERT_TRUE(running.WaitForText("\"state\":\"ready\"", 30s)) << running.Out() << running.Err();
  // A second console cannot stop it: the running one holds the machine's guard.
  Outcome stop = run({"stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_NE(stop.err.find("already_running"), std::string::npos) << stop.err;
  running.Signal(SIGINT);
  ASSERT_EQ(running.Wait(30s), std::optional<int>(0)) << running.Err();
  running.JoinReaders();
  // Ctrl+C: besides the snapshots, the console logs its one notice of the signal.
  std::string out = running.Out();
  const size_t notice = out.find("Received interrupt. The client is stopping");
  ASSERT_NE(notice, std::string::npos) << out;
  const size_t noticeStart = out.rfind('\n', notice) == std::string::npos ? 0 : out.rfind('\n', notice) + 1;
  out.erase(noticeStart, out.find('\n', notice) + 1 - noticeStart);
  const std::vector<nlohmann::json> lines = jsonLines(out);
  // The snapshot current when the stream began (the run just started), the changes up
  // to "ready", and the final one after the stop.
  ASSERT_GE(lines.size(), 3u) << running.Out();
  EXPECT_NE(lines.front()["state"], "ready");
  for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_LT(lines[i - 1]["sequence"], lines[i]["sequence"]);
  EXPECT_EQ(lines.back()["state"], "off");
  EXPECT_EQ(controls_->offline_count(), 1);

  // The clean finish cleared the run request; status reads the store only.
  Outcome status = run({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  const auto doc = nlohmann::json::parse(status.out);
  EXPECT_EQ(doc["liveStateAvailable"], false);
  EXPECT_EQ(doc["identity"]["requested"], false);

  EXPECT_EQ(doc["identity"]["enableIPv6"], false);

  // A run given a duration ends by itself, as cleanly. Its IPv6 flag given before "run"
  // (where help lists it among the global flags) is still the run's and is stored.
  Process timed(corvel({"--enable-ipv6", "run", "--share-platform-pool", "--duration", "1s"}));
  ASSERT_EQ(timed.Wait(30s), std::optional<int>(0)) << timed.Err();
  timed.JoinReaders();
  const std::vector<nlohmann::json> timedLines = jsonLines(timed.Out());
  ASSERT_FALSE(timedLines.empty()) << timed.Err();
  EXPECT_EQ(timedLines.back()["state"], "off");
  EXPECT_EQ(nlohmann::json::parse(run({"identity"}).out)["enableIPv6"], true);

  // Sign-out deletes the credential entry.
  ASSERT_EQ(exitCredentialEntries().size(), 1u);
  Outcome logout = run({"logout"});
  ASSERT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(logout.out, "");
  EXPECT_EQ(exitCredentialEntries(), std::vector<std::string>{});
  EXPECT_EQ(nlohmann::json::parse(run({"identity"}).out)["signedIn"], false);
}

TEST_F(CorvelNetworkExitTest, PasswordsThatAreNotOneLineAskNobody) {
  for (const std::string& input : {std::string(1025, 'p'), std::string("one\ntwo\n"), std::string("pass\xff\xfe")}) {
    Outcome login = run({"login", "--password-stdin", "--api", api(), "--account", "alice"}, input);
    EXPECT_EQ(login.status, 1);
    EXPECT_NE(login.err.find("invalid_options"), std::string::npos) << login.err;
  }
  // Without --password-stdin a pipe is no console: the prompt, a line end, a refusal.
  Outcome prompt = run({"login", "--api", api(), "--account", "alice"}, "secret\n");
  EXPECT_EQ(prompt.status, 1);
  EXPECT_EQ(prompt.err.rfind("Exit account password: \n", 0), 0u) << prompt.err;
  EXPECT_EQ(accounts_->count("login"), 0);
}

// The relay's side that remote clients reach, on a link from the service namespace.
constexpr char kRelayClientSide[] = "10.78.0.1";
// A web server the client reaches through the exit. The exit lets clients reach public
// addresses only, so this one is public, held by the service namespace (the exit's
// default route leads there and nowhere else).
constexpr char kPublicTarget[] = "45.83.0.2";
constexpr char kClientPassword[] = "exit-pass-1";
// The relay's side that the exit dials: public as well, for the exit dials relays at
// public addresses only.
constexpr char kRelayExitSide[] = "45.83.0.3";

TEST_F(CorvelNetworkExitTest, RunServesARemoteClientsSessionThroughTheRelay) {
  ASSERT_EQ(run({"login", "--password-stdin", "--api", api(), "--account", "alice"}, "secret\n").status, 0);

  // A remote client's namespace, linked to the service namespace where the relay double
  // listens: the exit reaches the relay over its uplink, the client over its own link.
  auto client = testsupport::NetNs::Create("nxc");
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_FALSE(testsupport::RunCommand({"ip", "link", "add", "to-client", "netns", link_.a->name(), "type", "veth",
                                        "peer", "name", "to-relay", "netns", (*client)->name()}));
  ASSERT_FALSE(link_.a->Exec({"ip", "addr", "add", std::string(kRelayClientSide) + "/24", "dev", "to-client"}));
  ASSERT_FALSE(link_.a->Exec({"ip", "link", "set", "to-client", "up"}));
  ASSERT_FALSE((*client)->Exec({"ip", "addr", "add", "10.78.0.2/24", "dev", "to-relay"}));
  ASSERT_FALSE((*client)->Exec({"ip", "link", "set", "to-relay", "up"}));
  ASSERT_FALSE((*client)->Exec({"ip", "route", "add", "default", "via", kRelayClientSide}));

  // The exit checks the relay against the system's roots: the program's root file holds
  // the test CA (for the services) and the relay's exit-side certificate.
  ASSERT_FALSE(link_.a->Exec({"ip", "addr", "add", std::string(kRelayExitSide) + "/32", "dev", "lo"}));
  ASSERT_FALSE(testpeer::WriteSelfSignedCertificate(kRelayExitSide, dir_ / "relay-exit.pem", dir_ / "relay-exit.key"));
  ASSERT_FALSE(testpeer::WriteSelfSignedCertificate(kRelayClientSide, dir_ / "relay-client.pem",
                                                    dir_ / "relay-client.key"));
  trustFile_ = dir_ / "roots.pem";
  std::ofstream(trustFile_) << testsupport::ReadFileText(pki_.ca_file())
                            << testsupport::ReadFileText(dir_ / "relay-exit.pem");
  std::unique_ptr<testpeer::RelayDouble> relay;
  std::string relayError;
  ASSERT_FALSE(link_.a->RunInside([&] {
    testpeer::RelayDoubleOptions o;
    o.exit_cert_file = dir_ / "relay-exit.pem";
    o.exit_key_file = dir_ / "relay-exit.key";
    o.client_cert_file = dir_ / "relay-client.pem";
    o.client_key_file = dir_ / "relay-client.key";
    o.exit_address = kRelayExitSide;
    o.client_address = kRelayClientSide;
    auto started = testpeer::RelayDouble::Start(o);
    if (started.ok()) {
      relay = std::move(*started);
    } else {
      relayError = started.error().message();
    }
  }));
  ASSERT_TRUE(relay) << relayError;

  // The account the client signs in with, and the session command the control service
  // hands the exit once the client has reached the relay.
  auto hash = vpncore::NtPasswordHash(kClientPassword);
  ASSERT_TRUE(hash.ok());
  std::string verifier;
  for (uint8_t b : *hash) verifier += Sprintf("%02x", b);
  controls_->SetAccounts(R"([{"lease_id":"lease-1","account_id":"acct-1","username":"alice",)"
                         R"("password_verifier":"nt-hash:)" + verifier +
                         R"(","auth_protocol":"mschapv2","assigned_ip":"10.0.0.2","server_ip":"10.0.0.1",)"
                         R"("dns_servers":["10.0.0.1"],"max_sessions":1,"expires_at":"2099-01-01T00:00:00Z"}])");
  relay->OnClient([&] {
    controls_->QueueCommand(
        R"({"command":"SSTP_SESSION_OPEN","session_id":"sess-1","lease_id":"lease-1","account_id":"acct-1",)"
        R"("gateway_id":"gateway-1","device_id":"device-1","assigned_ip":"10.0.0.2","username":"alice",)"
        R"("middle_data_host":")" + std::string(kRelayExitSide) + R"(","middle_data_port":)" +
        std::to_string(relay->exit_port()) +
        R"(,"one_time_token":"ott-1","expires_in_ms":15000,"stream_type":"sstp","public_certificate_sha256":")" +
        relay->client_certificate_hex() + "\"}");
  });

  ASSERT_FALSE(link_.a->Exec({"ip", "addr", "add", std::string(kPublicTarget) + "/32", "dev", "lo"}));
  const std::string page = "served through the exit\n";
  auto web = testsupport::TestHttpServer::Start(*link_.a, kPublicTarget, [&](const std::string&, int) {
    return testsupport::TestHttpServer::Response("200 OK", page);
  });
  ASSERT_TRUE(web.ok()) << web.error().message();

  Process running(corvel({"run", "--share-platform-pool", "--duration", "15s"}));
  ASSERT_TRUE(running.WaitForText("\"state\":\"ready\"", 30s)) << running.Out() << running.Err();

  // The remote client: `corvel connect` to the relay's client side.
  std::ofstream(dir_ / "client.yaml") << "server_host: \"" << kRelayClientSide
                                      << "\"\nserver_port: " << relay->client_port()
                                      << "\nusername: \"alice\"\npassword: \"" << kClientPassword
                                      << "\"\nverify_cert: true\nca_cert_file: \"" << (dir_ / "relay-client.pem")
                                      << "\"\ntun_interface: \"cvtun0\"\nmtu: 1400\nuserspace_routing: true\n"
                                         "timeout: 30\n";
  TempDir clientState;
  ProcessOptions connect;
  connect.argv = {"ip", "netns", "exec", (*client)->name(), testing::CorvelPath(), "connect", "-c", dir_ / "client.yaml"};
  connect.cwd = dir_.path();
  connect.env = {{"LANG", "C.UTF-8"}, {"ProgramData", clientState.path()}};
  Process corvelConnect(connect);
  ASSERT_TRUE(running.WaitForText("\"state\":\"in_use\"", 30s)) << running.Out() << corvelConnect.Err();
  // The session's address on the client's adapter.
  std::string adapter;
  for (int i = 0; i < 250 && adapter.find("inet 10.0.0.2") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);  // polling the client namespace's adapter
    adapter.clear();
    (void)(*client)->Exec({"ip", "-4", "-o", "addr", "show", "dev", "cvtun0"}, &adapter);
  }
  ASSERT_NE(adapter.find("inet 10.0.0.2"), std::string::npos) << adapter << corvelConnect.Err();
  // A few bytes from the web server, through the session and out of the exit's uplink.
  ASSERT_FALSE((*client)->Exec({"ip", "route", "add", std::string(kPublicTarget) + "/32", "dev", "cvtun0"}));
  std::string fetched;
  Error got = (*client)->Exec({"curl", "-s", "--max-time", "20", std::string("http://") + kPublicTarget + ":" +
                                                                     std::to_string((*web)->port()) + "/"},
                              &fetched);
  ASSERT_FALSE(got) << got.message();
  EXPECT_EQ(fetched, page);

  // The client leaves with a Call-Disconnect; the exit reports the session closed.
  corvelConnect.Signal(SIGINT);
  EXPECT_EQ(corvelConnect.Wait(30s), std::optional<int>(0)) << corvelConnect.Err();
  for (int i = 0; i < 500 && controls_->reports().empty(); ++i) {
    std::this_thread::sleep_for(20ms);  // polling the control double's record
  }
  ASSERT_EQ(controls_->reports().size(), 1u);
  const std::string report = controls_->reports()[0];
  EXPECT_NE(report.find(R"("reason":"session_closed")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("authenticated":true)"), std::string::npos) << report;
  EXPECT_EQ(relay->status().one_time_token, "ott-1");

  // The run ends after its duration with status 0: the snapshot current when the stream
  // began first, the session on the way, the final snapshot last.
  ASSERT_EQ(running.Wait(40s), std::optional<int>(0)) << running.Err();
  running.JoinReaders();
  const std::vector<nlohmann::json> lines = jsonLines(running.Out());
  ASSERT_GE(lines.size(), 4u) << running.Out();
  EXPECT_EQ(lines.front()["sessions"], 0);
  EXPECT_NE(lines.front()["state"], "in_use");
  for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_LT(lines[i - 1]["sequence"], lines[i]["sequence"]);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const nlohmann::json& l) { return l["state"] == "in_use" && l["sessions"] == 1; }))
      << running.Out();
  EXPECT_EQ(lines.back()["state"], "off");
  EXPECT_EQ(lines.back()["sessions"], 0);
  EXPECT_EQ(controls_->offline_count(), 1);
  EXPECT_EQ(controls_->violations(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velora::cli
