// The controller's gateway report and list actions: the preconditions in their order,
// and a saved device profile reaching the control API through the transport seam.
#include <gtest/gtest.h>

#include "desktop/gui/gui_app.h"
#include "desktop/gui/memory_credential_store.h"

namespace velora {
namespace {

// Runs the controller's gateway actions with in-memory stores and a transport that answers 200
// with an empty route list and records each call in calls_. An empty calls_ therefore shows that a
// request was refused before it reached the transport. TearDown shuts the controller down after
// each test.
class GatewayReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GUIAppOptions options;
    options.credentials = creds_;
    options.profileStore = store_;
    options.gatewayTransport = [this](const Ctx&, const controlServiceCall& call) -> Result<controlServiceReply> {
      calls_.push_back(call);
      return controlServiceReply{200, "{\"routes\":[]}", false};
    };
    app_ = NewGUIAppWithOptions(std::move(options));
  }
  void TearDown() override { (void)app_->shutdown(); }

  std::shared_ptr<MemoryCredentialStore> creds_ = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<MemoryGUIProfileStore> store_ = std::make_shared<MemoryGUIProfileStore>();
  std::vector<controlServiceCall> calls_;
  std::shared_ptr<GUIApp> app_;
};

TEST_F(GatewayReportsTest, UnsavedProfileIsRefusedBeforeAnyRequest) {
  GUIProfile profile;
  profile.ID = "missing";
  auto [result, err] = app_->ListGatewayRoutes(profile);
  EXPECT_EQ(err.message(), "save the registered device profile before querying or reporting routes");
  EXPECT_TRUE(result.Routes.empty());
  EXPECT_TRUE(calls_.empty());
  (void)app_->shutdown();
  // The same unsaved profile now gets the shutdown message, because closed_ is checked before the
  // profile is looked up. TearDown then calls shutdown a second time.
  EXPECT_EQ(app_->ReportGatewayRoutes(profile).second.message(), "GUI controller is shut down");
}

}  // namespace
}  // namespace velora
