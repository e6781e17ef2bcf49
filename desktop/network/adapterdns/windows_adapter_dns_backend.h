// The Windows form of the adapter DNS backend (windows_adapter_dns_win.cc): IPv4-only
// lists are written natively with SetInterfaceDnsSettings and read back from the adapter
// inventory; IPv6, resets to automatic servers and systems without that call go through
// the PowerShell scripts of windows_adapter_dns.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/network/adapterdns/adapter_dns.h"
#include "desktop/network/state/network_powershell.h"

namespace velora {

// The adapter's existence, GUID and IPv4 servers from the native inventory.
Result<windowsAdapterDNS> nativeWindowsAdapterDNS(int64_t index);
// Writes IPv4 servers to the adapter with `guid` natively.
Error nativeWindowsSetAdapterDNS(const std::string& guid, const std::vector<std::string>& servers);

std::unique_ptr<AdapterDns> NewWindowsAdapterDns(NetworkCommandHooks hooks = {});

}  // namespace velora
