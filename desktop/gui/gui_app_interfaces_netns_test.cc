// The adapter list the desktop page shows for a profile's interface choice is the
// machine's physical inventory, read in a namespace with two uplinks.
#include <gtest/gtest.h>

#include "desktop/gui/gui_app.h"
#include "desktop/gui/memory_credential_store.h"
#include "desktop/network/physical/uplink_lab_test_util.h"

namespace velora {
namespace {

class GUIAppInterfacesTest : public uplinklab::UplinkLab {};

TEST_F(GUIAppInterfacesTest, ListPhysicalInterfacesIsTheMachinesInventory) {
  GUIAppOptions options;
  options.credentials = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<GUIApp> app = NewGUIAppWithOptions(std::move(options));
  Result<std::vector<GUIPhysicalInterface>> list = Error::New("not run");
  InClient([&] { list = app->ListPhysicalInterfaces(); });
  (void)app->shutdown();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (GUIPhysicalInterface{GUIDOf("up0"), "up0", "10.81.0.2", "10.81.0.1", true, true}));
  EXPECT_EQ((*list)[1], (GUIPhysicalInterface{GUIDOf("up1"), "up1", "10.82.0.2", "10.82.0.1", true, false}));
}

}  // namespace
}  // namespace velora
