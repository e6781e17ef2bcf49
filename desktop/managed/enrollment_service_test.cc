// Enrollment against the control service double over HTTPS with the test PKI.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "desktop/managed/enrollment.h"
#include "desktop/managed/enrollment_client.h"
#include "testsupport/control_enrollment_endpoint.h"
#include "testsupport/file_mode.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using testsupport::ControlEnrollmentEndpoint;
using testsupport::EnrollmentAnswer;
using testsupport::kEnrollmentPath;

// Ends the expected message of failures after which the token may have been used. Refusals before
// the request and untrusted certificates are compared without it.
constexpr const char* kAdvice =
    "; token may have been consumed: do not replay it; ask an administrator to inspect the device and rotate its "
    "credentials or revoke it";

// Runs the real enrollment call against a local HTTPS service whose certificate comes from the
// test PKI. Tests change one option or one answer at a time and then look at the result, the
// requests received and the output folder.
class EnrollmentServiceTest : public ::testing::Test {
 protected:
  // A complete set of options that enrolls successfully, so a refusal in a test comes from the
  // option that test changed.
  enrollmentOptions Options() const {
    enrollmentOptions o;
    o.ControlURL = service_.base_url();
    o.Account = "acct-1";
    o.Name = "Laptop";
    o.TokenFile = "-";
    o.Output = dir_ / "device.json";
    o.Host = "vpn.example.com";
    o.Port = 443;
    o.CACert = pki_.ca_file();
    return o;
  }
  // The token travels through the stream because TokenFile is "-". The limit of 5 seconds replaces
  // the default of 30, so a stuck exchange fails the test sooner.
  Result<EnrollmentOutcome> Enroll(const enrollmentOptions& o, const std::string& token = "one-time-token") {
    std::istringstream in(token);
    EnrollmentControl control;
    control.limit = std::chrono::seconds(5);
    return enrollDeviceWith(Context::Background(), &in, o, control);
  }
  // Looks at the whole folder, so a leftover under another name than the output file is found too.
  bool NothingLeft() const { return fs::is_empty(dir_.path()); }

  // The order of these members matters: the service is built from the PKI and the endpoint from
  // the service. Destruction runs in reverse, so neither outlives what it was built on.
  tunneltest::TestPki pki_;
  testsupport::HttpsServiceDouble service_{pki_};
  ControlEnrollmentEndpoint endpoint_{service_};
  testsupport::TempDir dir_{"enroll-test"};
};

TEST_F(EnrollmentServiceTest, WritesAPrivateConfigurationFromOneRequest) {
  // Exactly kEnrollmentTokenLimit bytes, the longest token accepted; the refusal test below uses
  // one byte more.
  const std::string token(4096, 't');
  Result<EnrollmentOutcome> outcome = Enroll(Options(), token);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(outcome->deviceID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(outcome->fixedIP, "10.0.0.5");
  EXPECT_EQ(outcome->role, "client");
  EXPECT_EQ(outcome->configPath, dir_ / "device.json");
  // The file holds the device password, so only its owner may read or write it.
  EXPECT_EQ(testsupport::TestFileMode(outcome->configPath), 0600u);

  const std::vector<testsupport::HttpsRequest> requests = service_.requests();
  // More than one request would mean that the token was sent again.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, kEnrollmentPath);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + token);
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  // Compared byte for byte, so the order of the members counts. The version is written out here: a
  // change of kEnrollmentClientVersion needs a change of this text.
  EXPECT_EQ(requests[0].body, R"({"account_id":"acct-1","client_version":"1.2.31","name":"Laptop"})");

  const std::string text = testsupport::ReadTestFile(testsupport::Utf8Path(outcome->configPath));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const nlohmann::json config = nlohmann::json::parse(text);
  EXPECT_EQ(config["device_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(config["account_id"], "acct-1");
  EXPECT_EQ(config["server_host"], "vpn.example.com");
  EXPECT_EQ(config["server_port"], 443);
  EXPECT_EQ(config["username"], "device_0123456789abcdef0123456789abcdef");
  EXPECT_EQ(config["password"], "device-password");
  EXPECT_EQ(config["local_ip"], "10.0.0.5");
  EXPECT_EQ(config["ca_cert_file"], pki_.ca_file());
  EXPECT_EQ(config["verify_cert"], true);
  EXPECT_EQ(config["set_default_route"], false);
  EXPECT_EQ(config["auto_connect"], false);
  EXPECT_EQ(config["route_sync"]["enabled"], false);
}

// In these cases the request goes out and the answer is bad or missing, so the token's fate is
// unknown. The messages are compared in full, which also proves that the token is not in them.
TEST_F(EnrollmentServiceTest, FailuresLeaveNoFileAndNeverShowTheToken) {
  struct Case {
    std::string label;
    EnrollmentAnswer answer;
    bool clientOnly = false;
    std::string want;
  };
  EnrollmentAnswer ok;
  // Copies the good answer and applies one change, so a case differs from a successful enrollment
  // in a single point.
  auto with = [&](auto change) {
    EnrollmentAnswer a = ok;
    change(a);
    return a;
  };
  // Only 201 counts as success, hence the refusal of 200. The oversized body is 65538 bytes: 65536
  // letters and two quotes against a limit of 65536. The last case sets clientOnly, without which
  // a gateway would be accepted.
  const std::vector<Case> cases = {
      {"status 200", with([](EnrollmentAnswer& a) { a.status = 200; }), false, "enrollment_rejected_uncertain"},
      {"status 403", with([](EnrollmentAnswer& a) { a.status = 403; }), false, "enrollment_rejected_uncertain"},
      {"dropped", with([](EnrollmentAnswer& a) { a.drop = true; }), false, "enrollment_outcome_uncertain"},
      {"redirect", with([](EnrollmentAnswer& a) { a.redirectTo = "https://127.0.0.1:1/elsewhere"; }), false,
       "enrollment_outcome_uncertain"},
      {"over 64 KiB", with([](EnrollmentAnswer& a) { a.body = "\"" + std::string(65536, 'x') + "\""; }), false,
       "enrollment_response_limit_uncertain"},
      {"not JSON", with([](EnrollmentAnswer& a) { a.body = "{"; }), false, "enrollment_response_invalid"},
      {"link-local address", with([](EnrollmentAnswer& a) { a.fixedIP = "169.254.1.1"; }), false,
       "enrollment_response_invalid"},
      {"mapped address", with([](EnrollmentAnswer& a) { a.fixedIP = "::ffff:10.0.0.5"; }), false,
       "enrollment_response_invalid"},
      {"upper-case id", with([](EnrollmentAnswer& a) { a.deviceID = "0123456789ABCDEF0123456789ABCDEF"; }), false,
       "enrollment_response_invalid"},
      {"gateway for a client", with([](EnrollmentAnswer& a) { a.role = "gateway"; }), true,
       "enrollment_gateway_role_unsupported"},
  };
  for (const Case& c : cases) {
    endpoint_.Answer(c.answer);
    enrollmentOptions o = Options();
    o.ClientOnly = c.clientOnly;
    Result<EnrollmentOutcome> outcome = Enroll(o, "secret-token-value");
    ASSERT_FALSE(outcome.ok()) << c.label;
    EXPECT_EQ(outcome.error().message(), c.want + kAdvice) << c.label;
    // The cases share one output path, which must not exist when enrollment starts. A file left by
    // one case would make the next fail at the reservation.
    EXPECT_TRUE(NothingLeft()) << c.label;
  }
  // One request for each case shows that neither a dropped connection nor a redirect leads to a
  // second attempt.
  EXPECT_EQ(service_.count(kEnrollmentPath), cases.size());
}

TEST_F(EnrollmentServiceTest, RefusalsBeforeTheRequestSendNothing) {
  // Serves two cases: an output path that is already taken, and a readable CA file that holds no
  // certificate.
  std::ofstream(testsupport::Utf8Path(dir_ / "taken.json")) << "{}";
  struct Case {
    std::string label;
    std::function<void(enrollmentOptions&)> change;
    std::string token;
    std::string want;
  };
  // The route sync case uses HTTP on loopback, which the URL rule allows, so the route sync rule
  // is what refuses it. The bytes C2 85 are U+0085 in UTF-8. That literal is split before the b
  // because a hex escape takes in the hex digits that follow it, and b is one.
  const std::vector<Case> cases = {
      {"token over 4096", [](enrollmentOptions&) {}, std::string(4097, 't'),
       "cannot read enrollment token or token exceeds size limit"},
      {"existing output", [&](enrollmentOptions& o) { o.Output = dir_ / "taken.json"; }, "t",
       "cannot reserve output file: it must not exist and its parent directory must already be writable"},
      {"missing folder", [&](enrollmentOptions& o) { o.Output = dir_ / "none/device.json"; }, "t",
       "cannot reserve output file: it must not exist and its parent directory must already be writable"},
      {"route sync over http", [](enrollmentOptions& o) { o.ControlURL = "http://127.0.0.1:1"; o.RouteSync = true; },
       "t", "route-sync requires an HTTPS control-url"},
      {"CA file without certificates", [&](enrollmentOptions& o) { o.CACert = dir_ / "taken.json"; }, "t",
       "CA certificate file contains no valid certificates"},
      {"missing CA file", [&](enrollmentOptions& o) { o.CACert = dir_ / "none.pem"; }, "t",
       "cannot read the CA certificate file"},
      {"blank name", [](enrollmentOptions& o) { o.Name = " Laptop"; }, "t",
       "account and name must be nonblank values of at most 128 bytes without line breaks"},
      {"C1 control in account", [](enrollmentOptions& o) { o.Account = "a\xC2\x85" "b"; }, "t",
       "account and name must be nonblank values of at most 128 bytes without line breaks"},
      {"host with port", [](enrollmentOptions& o) { o.Host = "vpn:443"; }, "t",
       "host must be a host name or IP without a scheme or port; port must be 1-65535"},
      {"port 0", [](enrollmentOptions& o) { o.Port = 0; }, "t",
       "host must be a host name or IP without a scheme or port; port must be 1-65535"},
      {"no host", [](enrollmentOptions& o) { o.Host.clear(); }, "t",
       "control-url, account, name, token-file, output and host are required"},
  };
  for (const Case& c : cases) {
    enrollmentOptions o = Options();
    c.change(o);
    Result<EnrollmentOutcome> outcome = Enroll(o, c.token);
    ASSERT_FALSE(outcome.ok()) << c.label;
    // No advice about a consumed token is expected, because these refusals come before anything is
    // sent.
    EXPECT_EQ(outcome.error().message(), c.want) << c.label;
  }
  EXPECT_EQ(service_.count(kEnrollmentPath), 0u);
  // The one entry is taken.json: no reserved file stayed behind, and the missing folder was not
  // created.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

// Without the CA the handshake fails before the request is written: the service never
// sees it, and the user reads that the token is unused and which flag names the CA.
TEST_F(EnrollmentServiceTest, TheCaFileExtendsTheSystemRoots) {
  enrollmentOptions o = Options();
  o.CACert.clear();  // the test CA is in no system store
  Result<EnrollmentOutcome> outcome = Enroll(o);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(),
            "enrollment_tls_untrusted: the control service's certificate is not trusted; nothing was sent and the "
            "token was not used. Name the CA that issued it with --ca-cert");
  // The handshake did reach the service, so a count of zero shows that it ended before an HTTP
  // request was delivered.
  EXPECT_EQ(service_.count(kEnrollmentPath), 0u);
  EXPECT_TRUE(NothingLeft());
}

// Enrolls twice with RouteSync set and changes only the role in the answer and the output path.
// The role the service assigns therefore decides whether route sync is switched on.
TEST_F(EnrollmentServiceTest, RouteSyncIsWrittenForClientsOnly) {
  enrollmentOptions o = Options();
  o.RouteSync = true;
  Result<EnrollmentOutcome> client = Enroll(o);
  ASSERT_TRUE(client.ok()) << client.error().message();
  nlohmann::json config = nlohmann::json::parse(testsupport::ReadTestFile(testsupport::Utf8Path(client->configPath)));
  EXPECT_EQ(config["route_sync"]["enabled"], true);
  EXPECT_EQ(config["route_sync"]["control_url"], service_.base_url());
  EXPECT_FALSE(config["route_sync"].contains("state_file"));

  EnrollmentAnswer gateway;
  gateway.role = "gateway";
  endpoint_.Answer(gateway);
  // The first enrollment left device.json in place, and an existing output file is refused.
  o.Output = dir_ / "gateway.json";
  Result<EnrollmentOutcome> written = Enroll(o);
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(written->role, "gateway");
  config = nlohmann::json::parse(testsupport::ReadTestFile(testsupport::Utf8Path(written->configPath)));
  // The request for route sync is dropped without an error: the gateway enrolls and its file says
  // false.
  EXPECT_EQ(config["route_sync"]["enabled"], false);
}

}  // namespace
}  // namespace velora
