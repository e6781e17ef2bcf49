// The Windows adapter DNS under the owned adapter DNS: the PowerShell read and write
// scripts, the parse of the read script's output, the native write with its guards and
// read-back, and the adapter read from the native inventory. Everything here is plain
// logic over injected operations and texts; the system calls are in
// windows_adapter_dns_win.cc.
//
// Stateless; the owned adapter DNS calls these under its process-wide lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/network/adapterdns/adapter_dns.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

// The array of the adapter's IPv4 server addresses, followed by its IPv6 ones with both
// families (a PowerShell expression that stops on error).
std::string windowsDNSServersQuery(int64_t index, bool both_families);
// Prints {"Exists","InterfaceGUID","Servers"} for the adapter with `index` (hidden ones
// included); raises "Ambiguous Windows adapter" when two have it.
std::string windowsDNSReadFamilyScript(int64_t index, bool both_families);
// The read script's output. Every server must be an IP address and an existing
// adapter's GUID valid. Errors: "parse Windows adapter DNS: %w", "Windows DNS adapter
// GUID is invalid".
Result<windowsAdapterDNS> parseWindowsAdapterDNS(std::string_view output);
// The guarded write of `servers` to the journal's adapter (see the owned adapter DNS).
Result<std::string> windowsAdapterDNSWriteScript(const std::vector<std::string>& servers,
                                                 const std::optional<std::vector<std::string>>& expected,
                                                 const windowsDNSState& journal);

using AdapterDnsReadFn = std::function<Result<windowsAdapterDNS>(int64_t index)>;
using AdapterDnsWriteFn = std::function<Error(const std::string& guid, const std::vector<std::string>& servers)>;
using DnsStageLogger = std::function<void(std::string_view stage, Clock::time_point start)>;

// The native IPv4 write: guards (journal version 1, valid index and GUID, IPv4 servers,
// adapter identity, expected servers), the write, and a read-back that must show exactly
// the written servers.
Result<windowsAdapterDNS> windowsDNSWriteReadback(const std::vector<std::string>& servers,
                                                  const std::optional<std::vector<std::string>>& expected,
                                                  const AdapterDnsReadFn& read, const AdapterDnsWriteFn& write,
                                                  const DnsStageLogger& stage, const windowsDNSState& journal);

// One row of the native adapter inventory as the DNS read needs it.
struct AdapterInventoryRow {
  int64_t index = 0;
  uint64_t luid = 0;
  std::vector<std::string> dnsServers;  // both families, inventory order
};
struct AdapterIdentity {
  uint64_t luid = 0;
  std::string guid;
};
using AdapterIdentityFn = std::function<Result<AdapterIdentity>(int64_t index)>;

// The adapter with `index` from the inventory: absent (Exists false), or its normalised
// GUID and IPv4 servers after its identity was confirmed.
Result<windowsAdapterDNS> windowsAdapterDNSFromInventory(int64_t index, const std::vector<AdapterInventoryRow>& rows,
                                                         const AdapterIdentityFn& identity);

}  // namespace velora
