// What the network manager asks of the operating system beyond the adapter inventory:
// whether this process may change routes, the system resolver's answer for the server
// name, and the system DNS backend the session points at its servers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/network/adapterdns/adapter_dns.h"
#include "desktop/network/state/network_powershell.h"
#include "internal/runtime/result.h"

namespace velora {

// Windows: the process token is elevated. Linux: CAP_NET_ADMIN is in the effective set.
bool processCanChangeNetwork();

// Every address of `host` from the system resolver, IPv4 and IPv6, in answer order.
// Blocks for as long as the resolver takes.
Result<std::vector<std::string>> lookupHostAddresses(const std::string& host);

// The system DNS the session owns while connected. Linux: the resolver file (the
// configured path when one is set, else the current namespace's own file). Windows: the
// tunnel adapter's DNS servers, natively where the system allows, else through the
// PowerShell scripts run by `commands`.
Result<std::unique_ptr<AdapterDns>> NewSystemAdapterDns(const NetworkCommandHooks& commands);

// One line for a repair preview naming what the residual repair of this platform does.
const char* residualRepairSummary();

}  // namespace velora
