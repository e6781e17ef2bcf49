// The desktop program's network-exit host: the network exit's own host behind the
// controller's interface, and the production host over the desktop data folder and the
// desktop's credential store.
#pragma once

#include <memory>

#include "desktop/foundation/os/credential_store.h"
#include "desktop/gui/network_exit_host.h"
#include "ternwick/host/network_exit_host.h"

namespace velora {

std::shared_ptr<NetworkExitHost> guiNetworkExitHost(std::shared_ptr<ternwick::host::networkExitHost> host);

// The credential store as the network exit's state store reaches it: a missing entry
// is the store's "credential not found".
std::shared_ptr<ternwick::state::CredentialBackend> networkExitCredentials(std::shared_ptr<CredentialStore> store);

// "network-exit-v1.json" in the desktop data folder, the platform's credential store,
// the physical path, the machine's hardware identity and lock.
std::shared_ptr<NetworkExitHost> newDesktopNetworkExitHost();

}  // namespace velora
