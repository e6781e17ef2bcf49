#include <mutex>

#include "desktop/network/physical/physical_inventory.h"

namespace velora {
namespace {

std::mutex g_resolv_mu;
std::string& ResolvPath() {
  static std::string path = "/etc/resolv.conf";
  return path;
}

}  // namespace

std::string ResolverConfigPath() {
  std::lock_guard<std::mutex> lock(g_resolv_mu);
  return ResolvPath();
}

void SetResolverConfigPath(std::string path) {
  std::lock_guard<std::mutex> lock(g_resolv_mu);
  ResolvPath() = std::move(path);
}

}  // namespace velora
