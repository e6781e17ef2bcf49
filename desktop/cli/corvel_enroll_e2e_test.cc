// corvel enroll end to end: the real program against the control service double. An
// invitation names a control service that is no loopback address, so the invitation
// cases run corvel in a mount namespace of its own whose /etc/hosts sends
// "enroll.velora.test" to the double on 127.0.0.1.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testsupport/program_runner.h"
#include "testsupport/control_enrollment_endpoint.h"

namespace velora::cli::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::kEnrollmentPath;

constexpr const char* kDeviceID = "0123456789abcdef0123456789abcdef";

class CorvelEnrollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(work_ / "programdata");
    std::ofstream(work_ / "hosts") << "127.0.0.1 localhost\n127.0.0.1 enroll.velora.test\n";
  }

  ProcessOptions Options(std::vector<std::string> args, bool ownHosts) const {
    ProcessOptions options;
    if (ownHosts) {
      options.argv = {"unshare", "-m", "--", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                      work_ / "hosts"};
    }
    options.argv.push_back(CorvelPath());
    options.argv.push_back("enroll");
    for (std::string& arg : args) options.argv.push_back(std::move(arg));
    options.cwd = work_.path();
    options.env = {{"LANG", "C.UTF-8"}, {"ProgramData", work_ / "programdata"}};
    return options;
  }

  // Runs with `input` on standard input (then closed); status, output and errors.
  RunResult RunWithInput(std::vector<std::string> args, const std::string& input, bool ownHosts = false) {
    Process process(Options(std::move(args), ownHosts));
    process.Write(input);
    process.CloseInput();
    RunResult result;
    result.status = process.Wait(30s).value_or(-1);
    process.JoinReaders();
    result.out = process.Out();
    result.err = process.Err();
    return result;
  }

  std::string Invitation(const std::string& name) {
    const std::string path = work_ / "invitation.json";
    std::ofstream(path) << R"({"kind":"velorix-device-invitation","version":1,"token":"invited-token",)"
                        << R"("control_url":"https://enroll.velora.test:)" << service_.port()
                        << R"(","account_id":"acct-1","server":"2001:db8::7","port":443)"
                        << (name.empty() ? "" : R"(,"name":")" + name + "\"") << "}";
    return path;
  }

  TempDir work_;
  tunneltest::TestPki pki_;
  testsupport::HttpsServiceDouble service_{pki_};
  testsupport::ControlEnrollmentEndpoint endpoint_{service_};
};

TEST_F(CorvelEnrollTest, InvitationConfirmedWithYesRegisters) {
  const std::string output = work_ / "device.json";
  RunResult run = RunWithInput({"--invitation", Invitation("Laptop"), "--output", output, "--ca-cert", pki_.ca_file()},
                               "YES\n", /*ownHosts=*/true);
  ASSERT_EQ(run.status, 0) << run.all();
  EXPECT_NE(run.out.find("Control address: https://enroll.velora.test:" + std::to_string(service_.port()) +
                         "\nTunnel server: [2001:db8::7]:443\nAccount: \"acct-1\"\nDevice name: \"Laptop\"\n"
                         "Type yes and press Enter to send the one-use token to this control address.\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(std::string("Device: ") + kDeviceID + "\nVPN IP: 10.0.0.5\nConfiguration: " + output + "\n"),
            std::string::npos)
      << run.out;
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(service_.count(kEnrollmentPath), 1u);
  EXPECT_EQ(service_.requests()[0].headers.at("authorization"), "Bearer invited-token");
  EXPECT_EQ(run.all().find("invited-token"), std::string::npos);
}

TEST_F(CorvelEnrollTest, AnythingButYesCancelsAndSendsNothing) {
  const std::string output = work_ / "device.json";
  for (const std::string& input : std::vector<std::string>{"y\n", "\n", "yes", std::string(80, ' ') + "yes\n"}) {
    RunResult run = RunWithInput({"--invitation", Invitation("Laptop"), "--output", output}, input);
    EXPECT_EQ(run.status, 1) << input;
    EXPECT_NE(run.err.find("Error: Registration cancelled.\n"), std::string::npos) << run.all();
    EXPECT_EQ(run.err.find("for usage"), std::string::npos) << run.all();
    EXPECT_FALSE(Exists(output));
  }
  EXPECT_EQ(service_.requests().size(), 0u);
}

TEST_F(CorvelEnrollTest, InvitationReviewRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::string invitation = Invitation("");
  const std::string output = work_ / "device.json";
  // A valid invitation padded with white space to one byte over the limit.
  const std::string oversized = work_ / "oversized.json";
  std::string padded = ReadFile(invitation);
  padded.resize(16385, ' ');
  std::ofstream(oversized) << padded;
  const std::vector<Case> cases = {
      {{"--invitation", invitation}, "Choose a new configuration file with --output."},
      {{"--invitation", oversized, "--output", output}, "Cannot read a valid device invitation file."},
      {{"--invitation", invitation, "--output", output, "--token-file", "-"}, "--invitation conflicts with --token-file."},
      {{"--invitation", invitation, "--output", output, "--port", "444"}, "--invitation conflicts with --port."},
      {{"--invitation", invitation, "--output", output, "--name", "Laptop "},
       "This invitation needs a device name. Set it with --name."},
      {{"--invitation", invitation, "--output", output}, "This invitation needs a device name. Set it with --name."},
      {{"--invitation", work_.path(), "--output", output}, "Cannot read a valid device invitation file."},
      {{"--invitation", invitation, "--output", output, "extra"},
       "unknown command \"extra\" for \"corvel enroll\""},
  };
  for (const Case& c : cases) {
    RunResult run = RunWithInput(c.args, "yes\n");
    EXPECT_EQ(run.status, 1) << c.want;
    EXPECT_NE(run.err.find("Error: " + c.want + "\n"), std::string::npos) << run.all();
  }
  // The invitation's own port is no conflict: the review goes on to the question.
  RunResult same = RunWithInput({"--invitation", invitation, "--output", output, "--port", "443", "--name", "Pc"}, "no\n");
  EXPECT_NE(same.out.find("Device name: \"Pc\"\n"), std::string::npos) << same.all();
  EXPECT_NE(same.err.find("Registration cancelled."), std::string::npos) << same.all();
  EXPECT_EQ(service_.requests().size(), 0u);
}

TEST_F(CorvelEnrollTest, FlagsWithTheTokenOnStandardInput) {
  struct Case {
    std::string role;
    bool routeSync;
    std::string tail;  // what follows the three result lines
  };
  const std::vector<Case> cases = {
      {"client", false, ""},
      {"client", true,
       "Authorized route sync is enabled for this client. Routes are applied only after VPN authentication.\n"},
      {"gateway", true,
       "Gateway registration saved. Configure the gateway settings before connecting.\n"
       "Route sync was not enabled: this token registered a gateway, not a remote client.\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    testsupport::EnrollmentAnswer answer;
    answer.role = c.role;
    endpoint_.Answer(answer);
    const std::string output = work_ / ("device-" + std::to_string(n++) + ".json");
    std::vector<std::string> args = {"--control-url", service_.base_url(), "--account", "acct-1", "--name", "Pc",
                                     "--token-file", "-", "--output", output, "--host", "vpn.example.com",
                                     "--ca-cert", pki_.ca_file()};
    if (c.routeSync) args.push_back("--route-sync");
    RunResult run = RunWithInput(args, "flag-token\n");
    ASSERT_EQ(run.status, 0) << run.all();
    EXPECT_EQ(run.out, std::string("Device: ") + kDeviceID + "\nVPN IP: 10.0.0.5\nConfiguration: " + output + "\n" +
                           c.tail);
    EXPECT_NE(ReadFile(output).find("\"server_port\": 11443"), std::string::npos);
  }
  EXPECT_EQ(service_.count(kEnrollmentPath), cases.size());
}

}  // namespace
}  // namespace velora::cli::testing
