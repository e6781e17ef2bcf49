// The pieces of the machine as the exit runtime sees them: the physical path provider
// as its network provider, the machine lock as its lock provider, the state store as
// its secret store, and a socket dial over any of its paths for the account API.
#pragma once

#include <memory>

#include "ternwick/accountapi/account_api.h"
#include "ternwick/exit/runtime.h"
#include "ternwick/host/network_exit_host.h"
#include "ternwick/machine/machine_lock.h"
#include "ternwick/physical/provider.h"
#include "ternwick/state/network_exit_store.h"

namespace velora::ternwick::host {

// Paths pinned to the physical uplink; each also reopens itself for the control engine
// and tells the session handler its addresses, prefixes, MTU and IPv6 support. The
// provider also watches the physical network (NetworkWatch).
std::shared_ptr<exit::NetworkProvider> physicalNetwork(std::shared_ptr<physical::Provider> provider);
std::shared_ptr<exit::LockProvider> machineLock(machine::LockProvider provider);
std::shared_ptr<exit::SecretStore> storeSecrets(std::shared_ptr<state::networkExitStore> store);
// TCP connections over `path` whose sockets the account API's TLS client takes over.
accountapi::SocketDial dialOver(std::shared_ptr<exit::NetworkPath> path);

}  // namespace velora::ternwick::host
