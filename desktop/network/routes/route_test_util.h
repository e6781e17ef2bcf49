// Helpers shared by the route tests.
#pragma once

#include <string>

#include "desktop/network/routes/owned_route.h"
#include "testsupport/temp_dir.h"

namespace velora::testing_routes {

// Two different interface GUIDs. Owned takes the first by default, so passing the second gives a
// row that differs in its GUID alone.
inline constexpr char kGuidA[] = "11111111-2222-3333-4444-555555555555";
inline constexpr char kGuidB[] = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

inline windowsOwnedRoute Owned(std::string dest, std::string mask, std::string gw, int index, int metric,
                               std::string guid = kGuidA, std::string protocol = "NetMgmt",
                               std::string store = "ActiveStore") {
  return windowsOwnedRoute{{std::move(dest), std::move(mask), std::move(gw), index, metric},
                           std::move(guid), std::move(protocol), std::move(store)};
}

// The n-th distinct /32 route on interface 7.
inline windowsOwnedRoute HostRoute(int n, int index = 7, int metric = 5) {
  return Owned("10.9." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1), "255.255.255.255", "0.0.0.0",
               index, metric);
}

// A private temporary folder removed at scope end.
class TempDir {
 public:
  std::string File(const std::string& name) const { return dir_ / name; }
  const std::string& path() const { return dir_.str(); }

 private:
  testsupport::TempDir dir_{"velora-routes"};
};

}  // namespace velora::testing_routes
