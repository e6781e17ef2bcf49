/*
 * Follows the /proc link to the running program and names the worker beside it.
 */
#include <filesystem>

#include "desktop/network/routesync/fake_route_worker.h"

namespace velora::routesynctest {

std::string FakeRouteWorkerPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake_route_worker").string();
}

}  // namespace velora::routesynctest
