// Profile operations of the controller: saved passwords and the LAN-service rules.
#include <gtest/gtest.h>

#include "desktop/gui/gui_app.h"
#include "desktop/gui/gui_home_test_util.h"
#include "desktop/gui/memory_credential_store.h"

namespace velora {
namespace {

// Drives profile saving, loading and deletion through a GUIApp built on in-memory stores, and
// checks the returned profile, the stored secrets and the exact refusal texts. SetUp gives the app
// the same store objects the fixture keeps, so a test can plant or look up a password without
// going through the app. The two static builders give a baseline profile, and a test then changes
// the field whose rule it wants to see. Saving twice under one ID matters in several tests,
// because the second save is judged against the stored profile.
class ProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GUIAppOptions options;
    options.credentials = creds_;
    options.profileStore = store_;
    app_ = NewGUIAppWithOptions(std::move(options));
  }

  static GUIProfile Plain(const std::string& id) {
    GUIProfile p = DefaultGUIProfile();
    p.ID = id;
    p.Name = id;
    p.Server = "vpn.example.com";
    p.Username = "alice";
    p.Language = "en";
    return p;
  }
  // The default route is off and there is one allowed source because the save rules tested below
  // refuse an enabled service-restricted gateway without these settings.
  static GUIProfile Gateway(const std::string& id, const std::string& mode, bool enabled) {
    GUIProfile p = Plain(id);
    p.SetDefaultRoute = false;
    GUIBaseConfig base(DefaultConfig());
    base.Gateway.Enabled = enabled;
    base.Gateway.Mode = mode;
    base.Gateway.AllowedSources = {"192.168.50.0/24"};
    base.Gateway.LANInterface = "Ethernet";
    base.Gateway.PublishedCIDRs = {"192.168.70.0/24"};
    p.BaseConfig = base;
    return p;
  }

  // Declared before the stores and the app, so it is constructed first and destroyed after the
  // fixture has let go of them.
  TempConfigHome home_;
  std::shared_ptr<MemoryCredentialStore> creds_ = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<MemoryGUIProfileStore> store_ = std::make_shared<MemoryGUIProfileStore>();
  std::shared_ptr<GUIApp> app_;
};

TEST_F(ProfilesTest, LoadGivesTheDefaultWhenNothingIsStored) {
  Result<GUIProfile> loaded = app_->LoadProfile();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->ID, "default");
  EXPECT_FALSE(loaded->CredentialAvailable);
  EXPECT_TRUE(app_->GetProfile("missing").error().Is(errGUIProfileNotFound));
  EXPECT_TRUE(app_->DeleteProfile("missing").Is(errGUIProfileNotFound));
}

TEST_F(ProfilesTest, SavedPasswordsFollowTheProfile) {
  GUIProfile p = Plain("work");
  p.RememberPassword = true;
  // Taken before the server changes, because the key is derived from the profile and could not be
  // computed from the edited one later.
  const std::string old_key = guiCredentialKey(p);
  // SaveProfile gets no password here, so the secret has to be in the store already for
  // CredentialAvailable to come back true.
  ASSERT_TRUE(creds_->Set(old_key, "pw").ok());
  Result<GUIProfile> saved = app_->SaveProfile(p);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_TRUE(saved->CredentialAvailable);

  p.Server = "other.example.com";  // the key moves; the old password is forgotten
  ASSERT_TRUE(app_->SaveProfile(p).ok());
  EXPECT_FALSE(*creds_->Has(old_key));

  ASSERT_TRUE(creds_->Set(guiCredentialKey(p), "pw2").ok());
  // Turning the flag off is enough to drop the secret: the save removes the entry under the
  // current key and reports no credential.
  p.RememberPassword = false;
  saved = app_->SaveProfile(p);
  ASSERT_TRUE(saved.ok());
  EXPECT_FALSE(saved->CredentialAvailable);
  EXPECT_FALSE(*creds_->Has(guiCredentialKey(p)));

  // A secret under the key of a profile that does not remember counts for nothing.
  ASSERT_TRUE(creds_->Set(guiCredentialKey(p), "stray").ok());
  EXPECT_FALSE(app_->GetProfile("work")->CredentialAvailable);
  ASSERT_TRUE(app_->DeleteProfile("work").ok());
  // Deletion clears the key even though the profile was not set to remember, so the planted secret
  // does not outlive it.
  EXPECT_FALSE(*creds_->Has(guiCredentialKey(p)));
}

TEST_F(ProfilesTest, GatewayModesOnlyMoveForward) {
  // The save itself turns "nat" into "nat_services". Sending the same "nat" profile again is
  // therefore a step back from the stored mode and is refused.
  Result<GUIProfile> saved = app_->SaveProfile(Gateway("gw", "nat", true));
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->BaseConfig->Gateway.Mode, "nat_services");
  EXPECT_EQ(app_->SaveProfile(Gateway("gw", "nat", true)).error().message(),
            "a service-restricted gateway profile cannot return to legacy gateway mode");

  // A disabled gateway, unmanaged forwarding and a pairing block with a port make a paired profile
  // that saves. The next save under the same ID asks for "nat_services" and is refused as a step
  // back.
  GUIProfile paired = Gateway("paired", "paired_services", false);
  paired.BaseConfig->Gateway.ManageForwarding = false;
  paired.BaseConfig->Gateway.Pairing = GatewayPairingConfig{};
  paired.BaseConfig->Gateway.Pairing->Port = 47801;
  Result<GUIProfile> saved_paired = app_->SaveProfile(paired);
  ASSERT_TRUE(saved_paired.ok()) << saved_paired.error().message();
  EXPECT_EQ(app_->SaveProfile(Gateway("paired", "nat_services", false)).error().message(),
            "a paired LAN gateway profile cannot return to unpaired sharing");

  // From here each profile has an ID of its own, so no stored mode plays a part and the refusal
  // comes from the one changed setting.
  GUIProfile routed = Gateway("routed", "nat_services", true);
  routed.SetDefaultRoute = true;
  EXPECT_EQ(app_->SaveProfile(routed).error().message(),
            "the service-restricted LAN gateway requires default route, userspace routing and route sync to be "
            "disabled");
  GUIProfile two_sources = Gateway("two", "nat_services", true);
  two_sources.BaseConfig->Gateway.AllowedSources.push_back("192.168.60.0/24");
  EXPECT_EQ(app_->SaveProfile(two_sources).error().message(),
            "Windows gateway requires exactly one allowed source network");
  GUIProfile grants = Gateway("grants", "", false);
  // The grant is refused although the gateway is disabled, so this rule does not wait for Enabled.
  grants.BaseConfig->Gateway.ServiceGrants = {GatewayServiceGrant{"192.168.50.2", "tcp", 80}};
  EXPECT_EQ(app_->SaveProfile(grants).error().message(), "gateway service grants require service-restricted mode");
}

TEST_F(ProfilesTest, PairVisitorNeedsALockedDownProfile) {
  GUIProfile visitor = Plain("visitor");
  visitor.SetDefaultRoute = true;
  GUIBaseConfig base(DefaultConfig());
  base.LANPairVisitor = LANPairVisitorConfig{};
  base.LANPairVisitor->Enabled = true;
  visitor.BaseConfig = base;
  EXPECT_EQ(app_->SaveProfile(visitor).error().message(),
            "paired LAN access requires certificate verification and no default route, route sync, userspace "
            "routing or enabled gateway");
  // The default route is still on. The save passes because the visitor restrictions apply while
  // the visitor block is enabled.
  visitor.BaseConfig->LANPairVisitor->Enabled = false;
  EXPECT_TRUE(app_->SaveProfile(visitor).ok());
}

}  // namespace
}  // namespace velora
