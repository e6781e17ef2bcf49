/*
 * Finds and parses the resolver file, and reshapes the platform readers' adapters and addresses
 * into records for routing. getCurrentSystemDNSLive prefers the list kept in the DNS journal and
 * falls back to the file at ResolverConfigPath. That path is shared by the whole process behind
 * one mutex.
 */
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "desktop/network/adapterdns/dns_journal.h"
#include "desktop/network/physical/ip_text.h"
#include "desktop/network/physical/physical_inventory.h"
#include "desktop/foundation/os/state_store.h"
#include "desktop/network/physical/route_ranges.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"

namespace velora {
namespace {

// A resolver file is a few lines; more than this is not read.
constexpr size_t kMaxResolvConf = 1 << 20;

// Guards the string behind ResolvPath, which hands out a bare reference: callers take the lock
// first and return copies.
std::mutex g_resolv_mu;
std::string& ResolvPath() {
  static std::string path;  // empty: the system's file
  return path;
}

}  // namespace

std::string ResolverConfigPath() {
  std::lock_guard<std::mutex> lock(g_resolv_mu);
  return ResolvPath().empty() ? std::string("/etc/resolv.conf") : ResolvPath();
}

std::string ResolverConfigPathOverride() {
  std::lock_guard<std::mutex> lock(g_resolv_mu);
  return ResolvPath();
}

void SetResolverConfigPath(std::string path) {
  std::lock_guard<std::mutex> lock(g_resolv_mu);
  ResolvPath() = std::move(path);
}

Result<std::vector<std::string>> getCurrentSystemDNSLive() {
  // While a session owns the resolver file, the uplink's own servers are the ones the
  // session replaced.
  if (auto journal = ReadDnsJournal(networkStatePath(kWindowsDnsJournalFile)); journal.ok() && *journal) {
    return (*journal)->previous;
  }
  return readResolverConfigServers();
}

Result<std::vector<std::string>> readResolverConfigServers() {
  const std::string path = ResolverConfigPath();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("read resolver configuration %s: %s", path, std::strerror(errno));
  std::string text(kMaxResolvConf, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The buffer was allocated at the full limit, so it is cut to the bytes that really arrived.
  text.resize(static_cast<size_t>(in.gcount()));
  return ParseResolvConfServers(text);
}

std::vector<std::string> ParseResolvConfServers(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline was already taken whole by substr with npos; the rest becomes
    // empty and ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    line = TrimSpace(line);
    // The keyword needs a blank after it: "nameservers x" fails on its eleventh character, and a
    // bare "nameserver" fails on its length of 10.
    if (line.substr(0, 10) != "nameserver" || line.size() < 11 || (line[10] != ' ' && line[10] != '\t')) continue;
    std::string_view value = TrimSpace(line.substr(11));
    value = value.substr(0, value.find_first_of(" \t#;"));
    if (!value.empty()) out.emplace_back(value);
  }
  return out;
}

// Joins both address tables to the adapters by interface index; an adapter without addresses stays
// in the result with an empty list.
Result<std::vector<routeSyncInterface>> inspectRouteSyncInterfaces() {
  auto inv = windowsNativePhysicalSnapshot();
  if (!inv.ok()) return inv.error();
  std::vector<routeSyncInterface> out;
  for (const auto& a : inv->Adapters) {
    routeSyncInterface iface{a.Alias, a.Index, a.Up, {}};
    for (const auto& row : inv->Addresses) {
      if (row.Index == a.Index) iface.Addresses.push_back(row.IPAddress + "/" + std::to_string(row.PrefixLength));
    }
    // The tunnel's IPv6 address is part of its identity, and a grant must not take over
    // a local IPv6 network either.
    for (const auto& row : inv->IPv6Addresses) {
      if (row.Index == a.Index) iface.Addresses.push_back(row.IPAddress + "/" + std::to_string(row.PrefixLength));
    }
    out.push_back(std::move(iface));
  }
  return out;
}

connectedRouteInterface connectedRouteInterfaceOf(windowsLocalAdapter adapter,
                                                  const std::vector<std::string>& address_prefixes) {
  connectedRouteInterface out{std::move(adapter), {}, {}};
  for (const std::string& text : address_prefixes) {
    std::optional<netaddr::IPPrefix> prefix = netaddr::ParseIPPrefix(text);
    if (!prefix) continue;
    IPAddr network = prefix->addr;
    network.zone.clear();
    network.bytes = netaddr::MaskBytes(network.bytes, prefix->bits);
    out.Prefixes.push_back(FormatIP(network) + "/" + std::to_string(prefix->bits));
    out.Addresses.push_back(FormatIP(prefix->addr));
  }
  return out;
}

Result<connectedRouteInterface> readConnectedRouteInterface(const std::string& name) {
  Result<windowsLocalAdapter> adapter = systemInterfaceByName(name);
  if (!adapter.ok()) return adapter.error();
  Result<std::vector<std::string>> addresses = systemInterfaceAddressPrefixes(adapter->Index);
  if (!addresses.ok()) return addresses.error();
  return connectedRouteInterfaceOf(std::move(*adapter), *addresses);
}

}  // namespace velora
