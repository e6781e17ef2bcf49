// `corvel network-exit` end to end: the real program in a namespace whose only uplink
// leads to a second namespace holding the account and control service doubles. The
// exit dials over its physical path, so the doubles sit behind that link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testsupport/exit_account_endpoints.h"
#include "testsupport/exit_control_endpoints.h"
#include "testsupport/https_service_double.h"
#include "testsupport/netns.h"
#include "testsupport/program_runner.h"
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
    // A failed sign-in test may leave its credential behind (only that test signs in:
    // the cases run in parallel).
    if (signsIn_) {
      for (const std::string& entry : exitCredentialEntries()) std::filesystem::remove(entry);
    }
    controls_.reset();
    accounts_.reset();
    service_.reset();
  }

  std::string api() const { return "https://" + std::string(kServiceAddress) + ":" + std::to_string(service_->port()); }

  // The program in the exit's namespace. Its uplink is a veth; in the program's own mount
  // namespace a folder with a "device" entry stands over the veth's sysfs folder, so the
  // uplink counts as the hardware adapter the exit insists on.
  ProcessOptions corvel(std::vector<std::string> args) const {
    ProcessOptions o;
    o.argv = {"ip", "netns", "exec", link_.b->name(), "sh", "-c",
              "mount --bind \"$0\" /sys/class/net/" + link_.b_dev + "/ && exec \"$@\"", dir_ / "uplink-sysfs",
              testing::CorvelPath(), "network-exit"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir_.path();
    o.env = {{"LANG", "C.UTF-8"},
             {"HOME", dir_ / "home"},
             {"XDG_CONFIG_HOME", dir_ / "config"},
             {"ProgramData", dir_ / "programdata"},
             {"SSL_CERT_FILE", pki_.ca_file()}};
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

  // The machine's credential entries that hold a network-exit credential (each entry
  // file: the target's length, a line break, the target, the secret).
  static std::vector<std::string> exitCredentialEntries() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/var/lib/Corvel/credentials", ec)) {
      std::ifstream in(entry.path());
      std::string length, rest;
      std::getline(in, length);
      std::getline(in, rest);
      if (rest.find("/network-exit/v1/") != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
  }

  bool signsIn_ = false;
  tunneltest::TestPki pki_{{kServiceAddress}};
  TempDir dir_;
  testsupport::VethPair link_;
  std::unique_ptr<testsupport::HttpsServiceDouble> service_;
  std::unique_ptr<testsupport::ExitAccountEndpoints> accounts_;
  std::unique_ptr<testsupport::ExitControlEndpoints> controls_;
};

TEST_F(CorvelNetworkExitTest, LoginRunStopAndLogoutAsAUserWouldTypeThem) {
  signsIn_ = true;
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
  // last, and status 0 after its duration.
  Process running(corvel({"run", "--share-platform-pool", "--duration", "4s"}));
  ASSERT_TRUE(running.WaitForText("\"state\":\"ready\"", 30s)) << running.Out() << running.Err();
  // A second console cannot stop it: the running one holds the machine's guard.
  Outcome stop = run({"stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_NE(stop.err.find("already_running"), std::string::npos) << stop.err;
  ASSERT_EQ(running.Wait(30s), std::optional<int>(0)) << running.Err();
  running.JoinReaders();
  std::vector<nlohmann::json> lines;
  std::istringstream out(running.Out());
  for (std::string line; std::getline(out, line);) lines.push_back(nlohmann::json::parse(line));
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

  // Sign-out deletes the credential entry.
  ASSERT_EQ(exitCredentialEntries().size(), 1u);
  Outcome logout = run({"logout"});
  ASSERT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(logout.out, "");
  EXPECT_EQ(exitCredentialEntries(), std::vector<std::string>{});
  EXPECT_EQ(nlohmann::json::parse(run({"identity"}).out)["signedIn"], false);
}

TEST_F(CorvelNetworkExitTest, PasswordsThatAreNotOneLineAskNobody) {
  for (const std::string& input : {std::string(1025, 'p'), std::string("one\ntwo\n")}) {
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

}  // namespace
}  // namespace velora::cli
