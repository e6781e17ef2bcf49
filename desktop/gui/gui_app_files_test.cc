// Connection files of the controller: import, invitations, export, log export and
// enrollment (with a fake enrollDevice).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/gui/gui_activity_log.h"
#include "desktop/gui/gui_app.h"
#include "desktop/gui/gui_home_test_util.h"
#include "desktop/gui/memory_credential_store.h"
#include "testsupport/control_enrollment_endpoint.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// Drives the controller's file actions against in-memory stores and a temporary home, and checks
// returned values, stored profiles and credentials, and the files left on disk. Tests write their
// inputs with WritePrivate, which sets mode 0600 after writing, and stand in for the user by
// setting dialog callbacks. Enrollment goes through enroll_, which a test replaces with a fake or
// leaves as the real enrollDevice. The fakes write the output file themselves, because
// EnrollProfile imports the profile from it.
void WritePrivate(const std::string& path, const std::string& text) {
  std::ofstream(testsupport::Utf8Path(path), std::ios::binary) << text;
  ASSERT_TRUE(testsupport::SetTestFileMode(path, 0600));
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GUIAppOptions options;
    options.credentials = creds_;
    options.profileStore = store_;
    // Reads enroll_ at each call instead of copying it now, so a test can swap the function after
    // the app is built.
    options.enroll = [this](const Ctx& ctx, std::istream* token, const enrollmentOptions& o) {
      return enroll_(ctx, token, o);
    };
    app_ = NewGUIAppWithOptions(std::move(options));
    dir_ = home_.root() + "/files";
    fs::create_directories(testsupport::Utf8Path(dir_));
    ASSERT_TRUE(testsupport::SetTestFileMode(dir_, 0700));
  }
  size_t StoredCount() {
    Result<std::vector<GUIProfile>> all = store_->List();
    return all.ok() ? all->size() : 0;
  }

  TempConfigHome home_;
  std::string dir_;
  std::shared_ptr<MemoryCredentialStore> creds_ = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<MemoryGUIProfileStore> store_ = std::make_shared<MemoryGUIProfileStore>();
  EnrollDeviceFunc enroll_ = enrollDevice;
  // Declared last and so destroyed first: the callback in its options reads enroll_ through this
  // fixture, which must still exist then.
  std::shared_ptr<GUIApp> app_;
};

TEST_F(FilesTest, YamlAndJsonImportAlike) {
  // The two files hold the same settings and no port, so the loop below can expect the same values
  // from both, with 443 as the default port.
  WritePrivate(dir_ + "/office.yaml",
               "server_host: vpn.example.com\nusername: alice\npassword: pw\nmax_reconnect_tries: 0\n"
               "ca_cert_file: ca.pem\n");
  WritePrivate(dir_ + "/home.v2.json",
               R"({"server_host":"vpn.example.com","username":"alice","password":"pw","max_reconnect_tries":0,)"
               R"("ca_cert_file":"ca.pem"})");
  Result<GUIProfile> yaml = app_->ImportProfile(dir_ + "/office.yaml");
  Result<GUIProfile> json = app_->ImportProfile(dir_ + "/home.v2.json");
  ASSERT_TRUE(yaml.ok()) << yaml.error().message();
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_EQ(yaml->Name, "office");
  EXPECT_EQ(json->Name, "home.v2");
  for (const GUIProfile* p : {&*yaml, &*json}) {
    EXPECT_EQ(p->Server, "vpn.example.com");
    EXPECT_EQ(p->Port, 443);
    EXPECT_FALSE(p->AutoReconnect);
    EXPECT_TRUE(p->RememberPassword && p->CredentialAvailable);
    EXPECT_EQ(p->CACertFile, testsupport::PathUtf8(testsupport::Utf8Path(dir_) / "ca.pem"));
    // The password may live in the credential store only, so the copy of the configuration kept in
    // the profile must hold none.
    EXPECT_TRUE(p->BaseConfig && p->BaseConfig->Password.empty());
    EXPECT_EQ(*creds_->Get(guiCredentialKey(*p)), "pw");
  }
  EXPECT_EQ(StoredCount(), 2u);
}

TEST_F(FilesTest, PairedGatewayImportsDisabled) {
  WritePrivate(dir_ + "/paired.json",
               R"({"server_host":"vpn","username":"u","set_default_route":false,)"
               R"("gateway":{"enabled":true,"mode":"paired_services"}})");
  Result<GUIProfile> p = app_->ImportProfile(dir_ + "/paired.json");
  ASSERT_TRUE(p.ok()) << p.error().message();
  // The file enables the gateway, but the paired_services mode makes the import clear the flag
  // before the profile is built.
  EXPECT_FALSE(p->BaseConfig->Gateway.Enabled);
  EXPECT_FALSE(p->RememberPassword);
}

TEST_F(FilesTest, InvitationsAndCancelledDialogs) {
  const std::string invitation = dir_ + "/invite.json";
  WritePrivate(invitation,
               R"({"kind":"velorix-device-invitation","version":1,"token":"tok","control_url":"https://c.example.com",)"
               R"("account_id":"acct","server":"vpn.example.com","port":443})");
  std::string chosen = invitation;
  // The callback captures chosen by reference, so changing the string later changes what the user
  // picks without setting the dialogs again.
  app_->setFileDialogs(GUIFileDialogs{[&]() -> Result<std::string> { return chosen; }, nullptr, nullptr, nullptr});
  Result<GUIConnectionImport> opened = app_->OpenConnectionFile();
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  ASSERT_TRUE(opened->invitation.has_value());
  EXPECT_FALSE(opened->profile.has_value());
  EXPECT_EQ(opened->invitation->accountID, "acct");
  // Opening an invitation only hands back its fields; no profile is stored until an enrollment
  // succeeds.
  EXPECT_EQ(StoredCount(), 0u);
  // A given path skips the dialog, and ImportProfile passes false for invitations, so the same
  // file that opened above is refused.
  EXPECT_EQ(app_->ImportProfile(invitation).error().message(), "this file is a device invitation");

  // An empty choice is how a dialog reports cancelling: OpenConnectionFile succeeds with both
  // members unset, while ImportProfile, which must return a profile, makes it an error.
  chosen.clear();
  opened = app_->OpenConnectionFile();
  ASSERT_TRUE(opened.ok());
  EXPECT_FALSE(opened->invitation || opened->profile);
  EXPECT_EQ(app_->ImportProfile("").error().message(), "no configuration selected");
}

TEST_F(FilesTest, ExportHasNoPasswordAndIsPrivate) {
  GUIProfile office = DefaultGUIProfile();
  office.ID = "office";
  office.Name = "Office";
  office.Server = "vpn.example.com";
  office.Username = "alice";
  office.Language = "en";
  office.RememberPassword = true;
  ASSERT_TRUE(store_->Save(office).ok());
  // A real password is in the store so that the search below can show it stays out of the exported
  // text.
  ASSERT_TRUE(creds_->Set(guiCredentialKey(office), "topsecret").ok());
  std::string suggested;
  app_->setFileDialogs(GUIFileDialogs{nullptr, [&](const std::string& name) -> Result<std::string> {
                                        suggested = name;
                                        return dir_ + "/export.json";
                                      },
                                      nullptr, nullptr});
  Result<std::string> written = app_->ExportProfile("office", "");
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(suggested, "Office.json");
  const std::string text = ReadTestFile(*written);
  EXPECT_NE(text.find("\"password\": \"\""), std::string::npos) << text;
  EXPECT_EQ(text.find("topsecret"), std::string::npos);
  EXPECT_EQ(text.find("export-placeholder"), std::string::npos);
  EXPECT_EQ(TestFileMode(*written), 0600u);

  app_->setFileDialogs(GUIFileDialogs{});
  EXPECT_EQ(app_->ExportProfile("office", "").error().message(), "no export path selected");
  EXPECT_EQ(app_->ExportLogs("").error().message(), "no log export path selected");
}

TEST_F(FilesTest, ExportLogsCopiesTheActivityLog) {
  EXPECT_FALSE(app_->ExportLogs(dir_ + "/early.log").ok());  // nothing logged yet
  // From here emitLog has a log to write to that ExportLogs can read.
  ASSERT_TRUE(initializeGUIActivityLogging().ok());
  app_->emitLog("info", "first line");
  Result<std::string> written = app_->ExportLogs(dir_ + "/logs.txt");
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_NE(ReadTestFile(*written).find("[info] first line\n"), std::string::npos);
  EXPECT_EQ(TestFileMode(*written), 0600u);
}

TEST_F(FilesTest, EnrollmentSuccessLeavesNoRecoveryFile) {
  std::string output;
  enroll_ = [&](const Ctx&, std::istream* token, const enrollmentOptions& o) -> Result<EnrollmentOutcome> {
    std::string text;
    std::getline(*token, text);
    EXPECT_EQ(text, "one-time");
    EXPECT_EQ(o.TokenFile, "-");
    output = o.Output;
    // Plays the part of the real enrollment by leaving a configuration at the output path, from
    // which EnrollProfile imports server, user and password.
    WritePrivate(o.Output, R"({"server_host":"vpn.example.com","username":"device_x","password":"devpw"})");
    return EnrollmentOutcome{"id1", "10.1.0.5", o.Output, "client"};
  };
  GUIEnrollmentRequest request;
  request.name = "Laptop";
  request.token = "one-time";
  Result<GUIEnrollmentResult> result = app_->EnrollProfile(request);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->profile.Name, "Laptop");
  EXPECT_TRUE(result->profile.CredentialAvailable);
  EXPECT_EQ(result->fixedIP, "10.1.0.5");
  EXPECT_EQ(fs::path(output).parent_path(), fs::path(home_.data()) / "enrollments");
  EXPECT_FALSE(fs::exists(output));
  // Looks in the store as well, since the import first saves the profile under a name taken from
  // the file.
  EXPECT_EQ(store_->Get(result->profile.ID)->Name, "Laptop");
}

TEST_F(FilesTest, EnrollmentFailureAfterRegistrationKeepsAndNamesTheFile) {
  std::string output;
  enroll_ = [&](const Ctx&, std::istream*, const enrollmentOptions& o) -> Result<EnrollmentOutcome> {
    output = o.Output;
    // The MTU of 100 makes the import fail after enroll_ has reported success, which is the case
    // where the file must survive.
    WritePrivate(o.Output, R"({"server_host":"vpn","username":"device_x","password":"devpw","mtu":100})");
    return EnrollmentOutcome{"id1", "10.1.0.5", o.Output, "client"};
  };
  Result<GUIEnrollmentResult> result = app_->EnrollProfile(GUIEnrollmentRequest{});
  ASSERT_FALSE(result.ok());
  // rfind with position 0 gives 0 only if the message starts with this text; what follows it is
  // the import's own error.
  EXPECT_EQ(result.error().message().rfind("device was registered; credential import failed. Private recovery "
                                           "configuration: " + output + "; do not replay the enrollment token: ",
                                           0),
            0u)
      << result.error().message();
  EXPECT_NE(ReadTestFile(output).find("devpw"), std::string::npos);
  EXPECT_EQ(StoredCount(), 0u);

  enroll_ = enrollDevice;  // the real enrollment refuses an empty request before writing anything
  result = app_->EnrollProfile(GUIEnrollmentRequest{});
  EXPECT_EQ(result.error().message(), "control-url, account, name, token-file, output and host are required");
  // The one entry is the file kept from the first attempt; the second attempt added none.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.InData("enrollments")), fs::directory_iterator()), 1);
}

// enroll_ stays the real enrollDevice here, so the request goes over HTTPS to a local double and
// the client needs the test CA from pki to accept its certificate.
TEST_F(FilesTest, EnrollmentAgainstTheControlServiceCreatesTheProfile) {
  tunneltest::TestPki pki;
  testsupport::HttpsServiceDouble service(pki);
  testsupport::ControlEnrollmentEndpoint endpoint(service);
  GUIEnrollmentRequest request;
  request.controlURL = service.base_url();
  request.account = "acct-1";
  request.name = "Office laptop";
  request.token = "one-time-token";
  request.host = "vpn.example.com";
  request.port = 443;
  request.caCert = pki.ca_file();
  Result<GUIEnrollmentResult> result = app_->EnrollProfile(request);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->deviceID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(result->fixedIP, "10.0.0.5");
  EXPECT_EQ(result->role, "client");
  EXPECT_EQ(result->profile.Name, "Office laptop");
  EXPECT_EQ(result->profile.Server, "vpn.example.com");
  EXPECT_TRUE(result->profile.CredentialAvailable);
  EXPECT_EQ(*creds_->Get(guiCredentialKey(result->profile)), "device-password");
  // One profile although it is saved twice: the rename reuses the ID given by the import.
  EXPECT_EQ(StoredCount(), 1u);
  // The recovery file is gone once the credentials are stored.
  EXPECT_TRUE(fs::is_empty(testsupport::Utf8Path(home_.InData("enrollments"))));
  // A repeated request would present the one-time token again.
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].headers.at("authorization"), "Bearer one-time-token");
}

TEST_F(FilesTest, EnrollmentNeedsADataFolder) {
  // Without a data folder there is no place for the recovery file, so EnrollProfile stops before
  // it calls enroll_ and the token stays unused.
  ForgetUserConfigDir();
  EXPECT_EQ(app_->EnrollProfile(GUIEnrollmentRequest{}).error().message(),
            "user configuration directory is unavailable");
}

}  // namespace
}  // namespace velora
