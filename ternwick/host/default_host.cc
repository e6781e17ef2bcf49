// The production host of a program.
#include <filesystem>

#include "ternwick/exit/session_handler.h"
#include "ternwick/host/network_exit_host.h"
#include "ternwick/host/runtime_providers.h"
#include "ternwick/machine/hardware_identity.h"

namespace velora::ternwick::host {

// Builds a host from the production pieces, with roots and seams left at their defaults; the
// caller's credentials move into the store, which the new host then holds.
std::shared_ptr<networkExitHost> newDefaultNetworkExitHost(const std::string& dataFolder,
                                                           std::shared_ptr<state::CredentialBackend> credentials) {
  // An empty data folder gives an empty path instead of a bare file name, which would point into
  // the working directory.
  const std::string path =
      dataFolder.empty() ? std::string() : (std::filesystem::path(dataFolder) / state::kStateFileName).string();
  auto store = std::make_shared<state::networkExitStore>(path, std::move(credentials),
                                                         &state::networkExitStore::writeExitState);
  // The host comes back with its supervision launched, but watching and resuming wait for
  // startLifecycle.
  return newNetworkExitHost(std::move(store), physicalNetwork(std::make_shared<physical::Provider>()),
                            &machine::Create, exit::NewSSTPSessionHandler(exit::SessionOptions{}),
                            machineLock(machine::LockProvider()));
}

}  // namespace velora::ternwick::host
