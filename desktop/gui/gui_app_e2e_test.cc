// The controller with the real session against the test peer: two namespaces joined by
// a veth pair, the peer in one, the controller built inside the other so that its
// threads, and the tunnel they start, belong there (user-space routing: no system
// routes). Connect and disconnect go through GUIApp as the page does. The namespaces,
// the adapter and the temporary folders go with the fixture, pass or fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "desktop/foundation/os/linux_credential_store.h"
#include "desktop/gui/gui_app.h"
#include "desktop/gui/gui_home_test_util.h"
#include "desktop/gui/memory_credential_store.h"
#include "testpeer/test_certificate.h"
#include "testpeer/test_peer.h"
#include "testsupport/netns.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using testsupport::VethPair;

constexpr char kClientTun[] = "gtun-c";
constexpr char kPeerTun[] = "gtun-p";
// Given to both ends, the peer's options and the client's profile, so the two adapters agree on
// packet size.
constexpr int kMtu = 1400;

class GUIAppEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest still runs TearDown after a skip or a failed assertion here, which is why
    // TearDown tests its pointers before using them.
    if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and iproute2";
    credentialDirExisted_ = std::filesystem::exists(linuxCredentialDir());
    auto pair = VethPair::Create("gui");
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    veth_ = std::make_unique<VethPair>(std::move(*pair));
    // Copied because TearDown looks for these names after veth_, which owns the namespaces, is
    // gone.
    namespaces_ = {veth_->a->name(), veth_->b->name()};
    cert_ = home_.root() + "/server.pem";
    key_ = home_.root() + "/server.key";
    // Issued for the address the client dials; Request() then names the same file as its CA, so
    // certificate verification stays on and can succeed.
    ASSERT_TRUE(testpeer::WriteSelfSignedCertificate(veth_->a_addr, cert_, key_).ok());

    testpeer::TestPeerOptions options;
    options.cert_file = cert_;
    options.key_file = key_;
    options.listen_address = veth_->a_addr;
    options.username = "alice";
    options.password = "s3cret!";
    options.tun_name = kPeerTun;
    options.mtu = kMtu;
    auto started = veth_->a->CallInside<std::unique_ptr<testpeer::TestPeer>>(
        [&] { return testpeer::TestPeer::Start(options); });
    ASSERT_TRUE(started.ok()) << started.error().message();
    peer_ = std::move(*started);

    GUIAppOptions app_options;
    app_options.credentials = std::make_shared<MemoryCredentialStore>();
    // On Linux a new thread inherits its creator's network namespace. The command loop starts in
    // this call, so a Connect made later from the test's own thread still does its work in the
    // client's namespace.
    ASSERT_TRUE(veth_->b->RunInside([&] { app_ = NewGUIAppWithOptions(std::move(app_options)); }).ok());
  }

  void TearDown() override {
    // The controller goes first, so that its session closes while the peer and both namespaces
    // still exist.
    if (app_) (void)app_->shutdown();
    app_.reset();  // joins every thread of the controller and its sessions
    if (peer_) peer_->Stop();
    peer_.reset();
    veth_.reset();  // deletes both namespaces with every device inside
    for (const std::string& name : namespaces_) {
      EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name)) << name << " outlived the test";
    }
    EXPECT_EQ(std::filesystem::exists(linuxCredentialDir()), credentialDirExisted_)
        << "the system credential folder was touched";
  }

  // Needs a finished SetUp, since the port is read from the running peer. The user name and
  // password must match those given to the peer.
  GUIConnectRequest Request() const {
    GUIConnectRequest request;
    GUIProfile& p = request.profile;
    p = DefaultGUIProfile();
    p.Server = veth_->a_addr;
    p.Port = peer_->port();
    p.Username = "alice";
    p.Language = "en";
    p.VerifyCertificate = true;
    p.CACertFile = cert_;
    p.MTU = kMtu;
    p.EnableIPv6 = false;
    p.AutoReconnect = false;
    p.SetDefaultRoute = false;
    GUIBaseConfig base(DefaultConfig());
    base.TunInterface = kClientTun;
    base.UserspaceRouting = true;
    base.Timeout = 10;
    base.DNS = {};
    p.BaseConfig = base;
    request.password = "s3cret!";
    return request;
  }

  // Reads the status before checking the deadline. Another status, even a failure, does not end
  // the wait early, and one that lasts less than the 20 ms pause can be missed.
  bool WaitStatus(const std::string& status, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (app_->GetState().Status != status) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);  // polling a condition under a deadline
    }
    return true;
  }

  bool InB(const std::vector<std::string>& argv, std::string* out) { return veth_->b->Exec(argv, out).ok(); }

  // Declared first and so destroyed last: the certificate files live under its root.
  TempConfigHome home_;
  bool credentialDirExisted_ = false;
  std::string cert_, key_;
  std::unique_ptr<VethPair> veth_;
  std::vector<std::string> namespaces_;
  std::unique_ptr<testpeer::TestPeer> peer_;
  std::shared_ptr<GUIApp> app_;
};

TEST_F(GUIAppEndToEndTest, ConnectAndDisconnectThroughTheController) {
  // Success here only means the request was accepted; the attempt runs on the command loop, so its
  // outcome is read from the state.
  ASSERT_TRUE(app_->Connect(Request()).ok());
  ASSERT_TRUE(WaitStatus("connected", 30s)) << app_->GetState().Status << ": " << app_->GetState().Error;
  GUIState state = app_->GetState();
  EXPECT_EQ(state.AssignedIP, "10.0.0.2");
  std::string out;
  ASSERT_TRUE(InB({"ip", "-o", "-4", "addr", "show", "dev", kClientTun}, &out)) << out;
  EXPECT_NE(out.find("inet 10.0.0.2 peer 10.0.0.1/32"), std::string::npos) << out;
  EXPECT_TRUE(InB({"ping", "-c", "2", "-i", "0.2", "-W", "5", "10.0.0.1"}, &out)) << out;

  const std::string core_log = home_.InData("logs/core.log");
  ASSERT_TRUE(std::filesystem::exists(core_log));
  EXPECT_GT(std::filesystem::file_size(core_log), 0u);

  ASSERT_TRUE(app_->Disconnect().ok());
  ASSERT_TRUE(WaitStatus("disconnected", 20s)) << app_->GetState().Status << ": " << app_->GetState().Error;
  EXPECT_FALSE(InB({"ip", "link", "show", "dev", kClientTun}, &out)) << "the client's adapter outlived the disconnect";
  // Checks the other side too: the peer must see the session end, not just the client drop its
  // adapter.
  EXPECT_TRUE(peer_->WaitFor([](const testpeer::TestPeerStatus& s) { return s.ended; }, 10s));
  // The text searched for must stay equal to the password in SetUp and Request(), or this check
  // would pass without proving anything.
  bool password_logged = false;
  for (const GUILogEntry& entry : app_->GetRecentLogs()) {
    password_logged = password_logged || entry.Message.find("s3cret!") != std::string::npos;
  }
  EXPECT_FALSE(password_logged);
}

}  // namespace
}  // namespace velora
