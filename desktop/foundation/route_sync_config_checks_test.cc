#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/foundation/config.h"
#include "desktop/foundation/config_section_checks.h"

namespace velora {
namespace {

Config Registered() {
  Config c;
  c.DeviceID = "0123456789abcdef0123456789abcdef";
  c.AccountID = "a1";
  c.Username = "device_0123456789abcdef0123456789abcdef";
  c.Password = "secret";
  c.VerifyCert = true;
  c.RouteSync = {true, "https://control.example.test/base", "C:\\state\\routes.json"};
  return c;
}

TEST(RouteSyncConfigCheck, WindowsRules) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"registered", [](Config&) {}, ""},
      {"disabled relative state", [](Config& c) { c.RouteSync = {false, "", "routes.json"}; },
       "route_sync.state_file must be a clean absolute path"},
      {"disabled, nothing else", [](Config& c) { c = Config{}; c.RouteSync.ControlURL = "ftp://x"; }, ""},
      {"dot dot", [](Config& c) { c.RouteSync.StateFile = "C:\\state\\..\\routes.json"; },
       "route_sync.state_file must be a clean absolute path"},
      {"forward slashes", [](Config& c) { c.RouteSync.StateFile = "C:/state/routes.json"; },
       "route_sync.state_file must be a clean absolute path"},
      {"no device, no state file", [](Config& c) { c.DeviceID.clear(); c.RouteSync.StateFile.clear(); },
       "route_sync.state_file must be a clean absolute path"},
      {"upper-case device id",
       [](Config& c) {
         c.DeviceID = "0123456789ABCDEF0123456789ABCDEF";
         c.Username = "device_" + c.DeviceID;
       },
       "route sync requires registered device/account credentials and verify_cert=true"},
      {"other user name", [](Config& c) { c.Username = "alice"; },
       "route sync requires registered device/account credentials and verify_cert=true"},
      {"unverified", [](Config& c) { c.VerifyCert = false; },
       "route sync requires registered device/account credentials and verify_cert=true"},
      {"http loopback", [](Config& c) { c.RouteSync.ControlURL = "http://127.0.0.1:8443"; },
       "route_sync.control_url must be an HTTPS control API base URL"},
      {"user info", [](Config& c) { c.RouteSync.ControlURL = "https://u@control.test"; },
       "route_sync.control_url must be an HTTPS control API base URL"},
      {"query", [](Config& c) { c.RouteSync.ControlURL = "https://control.test/?a=1"; },
       "route_sync.control_url must be an HTTPS control API base URL"},
      {"gateway on", [](Config& c) { c.Gateway.Enabled = true; }, "route sync requires gateway.enabled=false"},
      {"full tunnel", [](Config& c) { c.SetDefaultRoute = true; }, ""},
  };
  for (const Case& c : cases) {
    Config config = Registered();
    c.edit(config);
    EXPECT_EQ(validateRouteSyncConfigForPlatform(config, "windows").message(), c.want) << c.name;
  }
}

TEST(RouteSyncConfigCheck, LinuxPathsAndFullTunnel) {
  Config config = Registered();
  config.RouteSync.StateFile = "/var/lib/corvel/routes.json";
  EXPECT_TRUE(validateRouteSyncConfigForPlatform(config, "linux").ok());
  config.SetDefaultRoute = true;
  EXPECT_TRUE(validateRouteSyncConfigForPlatform(config, "linux").ok());
  EXPECT_EQ(validateRouteSyncConfigForPlatform(config, "darwin").message(),
            "route sync full-tunnel policy is supported only on Windows and Linux");
  config.RouteSync.StateFile = "/var/lib//routes.json";
  EXPECT_EQ(validateRouteSyncConfigForPlatform(config, "linux").message(),
            "route_sync.state_file must be a clean absolute path");
  const std::string normal = normalizedRouteSyncConfig({true, "", ""}, "dev1").StateFile;
  EXPECT_TRUE(normal.ends_with("routes/dev1.json") || normal.ends_with("routes\\dev1.json")) << normal;
  EXPECT_EQ(normalizedRouteSyncConfig({true, "", "/x.json"}, "dev1").StateFile, "/x.json");
  EXPECT_EQ(normalizedRouteSyncConfig({true, "", ""}, "").StateFile, "");
}

}  // namespace
}  // namespace velora
