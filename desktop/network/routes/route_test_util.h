// Helpers shared by the route tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/network/routes/owned_route.h"

namespace velora::testing_routes {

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
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "velora-routes-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace velora::testing_routes
