/*
 * Chooses the adapter that carries the machine's default route from an inventory of adapters,
 * interfaces, addresses and routes, and turns it into a profile. For IPv4, one function picks a
 * record from the tables and another checks and converts it; the manual choice first maps a GUID
 * to an index and then takes the same path. IPv6 has a selection of its own that fills the profile
 * directly. In both, the lowest sum of route and interface metric wins, and a tie goes to the
 * lower index. The inventory is only read.
 */
#include "desktop/network/physical/physical_selection.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "desktop/network/physical/ip_text.h"
#include "desktop/network/routes/ipv4_text.h"
#include "desktop/network/routes/owned_route.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"

namespace velora {
namespace {

constexpr uint32_t kMaxMetric = 2147483647u;

// Keeps a list for each index, so that duplicate rows can be noticed. The pointers lead into the
// caller's table and are valid only as long as it is unchanged.
template <class Rows>
std::map<int64_t, std::vector<const typename Rows::value_type*>> ByIndex(const Rows& rows) {
  std::map<int64_t, std::vector<const typename Rows::value_type*>> out;
  for (const auto& r : rows) out[r.Index].push_back(&r);
  return out;
}

template <class Rows>
std::map<uint64_t, int> CountByLUID(const Rows& rows) {
  std::map<uint64_t, int> out;
  for (const auto& r : rows) ++out[r.LUID];
  return out;
}

bool UsableGUID(std::string_view guid) { return usableWindowsInterfaceGUID(guid); }

}  // namespace

// With wanted 0 every default route competes, otherwise only those of that index. Rows that
// contradict each other end the selection with an error even if another route would do, while an
// adapter that is merely unusable is skipped.
Result<windowsPhysicalProfileRecord> selectWindowsPhysicalProfileAtIndex(const std::string& tunnel_name,
                                                                         int64_t wanted,
                                                                         const windowsPhysicalInventory& inv) {
  const auto adapters = ByIndex(inv.Adapters);
  const auto interfaces = ByIndex(inv.Interfaces);
  const auto adapterLUIDs = CountByLUID(inv.Adapters);
  const auto interfaceLUIDs = CountByLUID(inv.Interfaces);
  std::map<int64_t, std::vector<const windowsPhysicalAddressRecord*>> kept;
  for (const auto& a : inv.Addresses) {
    if (a.Preferred && !a.SkipAsSource) kept[a.Index].push_back(&a);
  }
  for (auto& [index, list] : kept) {
    std::stable_sort(list.begin(), list.end(), [](auto* x, auto* y) { return x->IPAddress < y->IPAddress; });
  }

  std::optional<windowsPhysicalProfileRecord> best;
  uint64_t bestTotal = 0;
  bool ambiguous = false;
  for (const auto& r : inv.Routes) {
    if (wanted != 0 && r.Index != wanted) continue;
    auto ad = adapters.find(r.Index);
    auto in = interfaces.find(r.Index);
    // Comes before the tests for a usable adapter, so an unclear identity is an error even on an
    // adapter that would be skipped.
    if (ad == adapters.end() || ad->second.size() != 1 || in == interfaces.end() || in->second.size() != 1) {
      return Error::New("Windows physical adapter identity is absent or ambiguous");
    }
    const auto& adapter = *ad->second.front();
    const auto& iface = *in->second.front();
    auto countOf = [](const std::map<uint64_t, int>& m, uint64_t luid) {
      auto it = m.find(luid);
      return it == m.end() ? 0 : it->second;
    };
    // The index alone does not prove that the rows describe one adapter. The LUID must be the same
    // in the route, adapter and interface rows and occur once in each of the last two tables.
    if (r.Index <= 0 || r.LUID == 0 || r.LUID != adapter.LUID || r.LUID != iface.LUID ||
        countOf(adapterLUIDs, r.LUID) != 1 || countOf(interfaceLUIDs, r.LUID) != 1) {
      return Error::New("Windows physical adapter identity changed during inventory");
    }
    if (adapter.IfType == kIfTypePPP || adapter.IfType == kIfTypeLoopback) {
      return Error::New("Windows PPP or loopback physical adapter membership is unavailable");
    }
    auto addrs = kept.find(r.Index);
    // Passes over adapters that are down, the tunnel's own adapter (by name, ignoring case),
    // routes without a next hop and adapters with no usable source address.
    if (!iface.Connected || !adapter.Up || EqualFold(adapter.Alias, tunnel_name) || r.Gateway == "0.0.0.0" ||
        addrs == kept.end() || addrs->second.empty()) {
      continue;
    }
    for (const auto* a : addrs->second) {
      if (a->LUID != r.LUID) return Error::New("Windows physical source identity changed during inventory");
    }
    if (r.Metric > kMaxMetric || iface.Metric > kMaxMetric) {
      return Error::New("Windows physical route metric is out of range");
    }
    const auto* first = addrs->second.front();
    if (!ParseIPv4Like(first->IPAddress) || !ParseIPv4Like(r.Gateway) || first->PrefixLength > 32 ||
        first->PrefixLength < 0) {
      return Error::New("invalid Windows physical IPv4 record");
    }
    // Added in 64 bits, so two metrics at the limit cannot wrap. A route metric of 0 on an
    // interface with 25 (total 25) beats 10 on one with 20 (total 30).
    const uint64_t total = uint64_t{r.Metric} + iface.Metric;
    if (best) {
      if (bestTotal < total || (bestTotal == total && best->InterfaceIndex < r.Index)) continue;
      if (bestTotal == total && best->InterfaceIndex == r.Index) {
        // The same adapter at the same cost but through another gateway cannot be decided; an
        // exact repeat of the route does no harm.
        if (best->Gateway != r.Gateway) ambiguous = true;
        continue;
      }
    }
    windowsPhysicalProfileRecord rec;
    rec.InterfaceAlias = adapter.Alias;
    rec.InterfaceIndex = r.Index;
    rec.InterfaceGUID = adapter.GUID;
    rec.IPAddress = first->IPAddress;
    rec.PrefixLength = first->PrefixLength;
    rec.Gateway = r.Gateway;
    rec.DHCP = (adapter.DHCPEnabled || first->Dynamic) ? "Enabled" : "Disabled";
    rec.DNSServers = adapter.DNSServers;
    best = rec;
    bestTotal = total;
    // A better route settles an earlier tie: two gateways at 50 no longer matter once a route at
    // 25 is found.
    ambiguous = false;
  }
  if (!best) return kErrNoPhysicalRoute;
  if (ambiguous) return Error::New("Windows physical default gateway is ambiguous");
  return *best;
}

Result<PhysicalNetworkProfile> windowsPhysicalProfileFromRecord(const windowsPhysicalProfileRecord& rec) {
  const auto ip = ParseIPv4Like(rec.IPAddress);
  const auto gw = ParseIPv4Like(rec.Gateway);
  if (TrimSpace(rec.InterfaceAlias).empty() || rec.InterfaceIndex <= 0 || !UsableGUID(rec.InterfaceGUID) || !ip ||
      !gw || gw->IsUnspecified() || rec.PrefixLength < 0 || rec.PrefixLength > 32) {
    return Error::New("Windows physical profile lacks an active IPv4 interface and gateway");
  }
  PhysicalNetworkProfile p;
  if (EqualFold(rec.DHCP, "Enabled")) p.IPMode = "dhcp";
  else if (EqualFold(rec.DHCP, "Disabled")) p.IPMode = "static";
  else p.IPMode = "unknown";
  // The record lists the servers but not how they were set, so HasUsableDNSRestoreTarget is false
  // for this profile as it stands.
  p.DNSMode = "unknown";
  p.ServiceName = rec.InterfaceAlias;
  p.InterfaceName = rec.InterfaceAlias;
  p.InterfaceIndex = rec.InterfaceIndex;
  p.InterfaceGUID = normalizeWindowsInterfaceGUID(rec.InterfaceGUID);
  p.IPAddress = FormatIP(*ip);
  p.Router = FormatIP(*gw);
  // The range check above keeps the cast valid; 24 becomes 255.255.255.0.
  p.SubnetMask = FormatIPv4(MaskFromLength(static_cast<int>(rec.PrefixLength)));
  p.DNSServers = windowsPhysicalResolvers(rec.DNSServers);
  p.CapturedAt = std::chrono::system_clock::now();
  return p;
}

std::vector<std::string> windowsPhysicalResolvers(const std::vector<std::string>& servers) {
  std::vector<std::string> v4, v6, seen;
  for (const std::string& raw : servers) {
    const std::string text(TrimSpace(raw));
    if (text.empty() || std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
    auto a = ParseIP(text);
    if (!a || IsLoopback(*a)) continue;
    seen.push_back(text);
    if (a->IsMulticast() || a->IsUnspecified()) continue;
    if (!a->is4) {
      // These three site-local addresses are placeholders Windows lists when an adapter has no
      // IPv6 DNS server. Comparing the reformatted address also catches other spellings, such as
      // upper case.
      const std::string canonical = FormatIP(IPAddr{a->bytes, false, ""});
      if (canonical == "fec0:0:0:ffff::1" || canonical == "fec0:0:0:ffff::2" || canonical == "fec0:0:0:ffff::3") continue;
    }
    (a->is4 ? v4 : v6).push_back(text);
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

Result<PhysicalNetworkProfile> windowsManualPhysicalProfile(const std::string& tunnel_name, const std::string& guid,
                                                            const LocalAdapterLookup& lookup,
                                                            const windowsPhysicalInventory& inv) {
  if (!UsableGUID(guid)) return Error::New("invalid Windows network interface identifier");
  const std::string wanted = normalizeWindowsInterfaceGUID(guid);
  const windowsPhysicalAdapterRecord* match = nullptr;
  for (const auto& a : inv.Adapters) {
    if (a.GUID.empty() || normalizeWindowsInterfaceGUID(a.GUID) != wanted) continue;
    // A second match is an error only when the first had a valid index; otherwise the later row
    // replaces it.
    if (match && match->Index > 0) return Error::New("Windows network interface identifier is ambiguous");
    match = &a;
  }
  if (!match || match->Index < 1) return kErrSelectedInterfaceUnavailable;
  auto rec = selectWindowsPhysicalProfileAtIndex(tunnel_name, match->Index, inv);
  if (!rec.ok()) return rec.error();
  // The inventory is a snapshot, so the adapter is read again after the selection. It must still
  // be up, be hardware and have the same index, LUID and GUID, or the profile could describe
  // another adapter.
  auto live = lookup(match->Index);
  if (!live.ok() || !live->Hardware || !live->Up || live->Index != match->Index || live->LUID != match->LUID ||
      normalizeWindowsInterfaceGUID(live->GUID) != wanted) {
    return Error::New("selected Windows network interface changed or is disconnected");
  }
  return windowsPhysicalProfileFromRecord(*rec);
}

// Unlike the IPv4 selection, this one skips rows it cannot use instead of failing on them. An
// empty guid lets every adapter compete.
Result<PhysicalNetworkProfile> selectIPv6PhysicalProfile(const std::string& guid,
                                                         const windowsPhysicalInventory& inv) {
  const Error missing = Error::New("IPv6 physical route missing or ambiguous");
  const std::string wanted = guid.empty() ? "" : normalizeWindowsInterfaceGUID(guid);
  struct Row {
    const windowsPhysicalAdapterRecord* adapter;
    const PhysicalIPv6Route* route;
    std::string address;
    uint64_t metric;
  };
  std::vector<Row> rows;
  for (const auto& r : inv.IPv6Routes) {
    const windowsPhysicalAdapterRecord* adapter = nullptr;
    for (const auto& a : inv.Adapters) {
      if (a.Index == r.Index) adapter = &a;
    }
    if (!adapter || !adapter->Hardware || !adapter->Up) continue;
    if (!wanted.empty() && normalizeWindowsInterfaceGUID(adapter->GUID) != wanted) continue;
    std::string lowest;
    for (const auto& a : inv.IPv6Addresses) {
      auto ip = ParseIP(a.IPAddress);
      if (a.Index != r.Index || !a.Preferred || !ip || ip->is4 || ip->Is4In6() || !IsGlobalUnicast(*ip)) continue;
      // Lowest as text, which gives the same address whatever the order of the table.
      if (lowest.empty() || a.IPAddress < lowest) lowest = a.IPAddress;
    }
    if (lowest.empty()) continue;
    uint32_t ifMetric = 0;
    for (const auto& i : inv.Interfaces) {
      if (i.Index == r.Index) ifMetric = i.Metric;
    }
    rows.push_back({adapter, &r, lowest, uint64_t{r.Metric} + ifMetric});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.metric != b.metric ? a.metric < b.metric : a.adapter->Index < b.adapter->Index;
  });
  // Sorting puts equal rows side by side, so comparing the first two is enough. Two routes of one
  // adapter at the same cost count as ambiguous here even when their gateways are equal.
  if (rows.empty() || (rows.size() > 1 && rows[0].metric == rows[1].metric &&
                       rows[0].adapter->Index == rows[1].adapter->Index)) {
    return missing;
  }
  const Row& best = rows.front();
  auto gw = ParseIP(best.route->Gateway);
  auto ip = ParseIP(best.address);
  if (!gw || gw->is4 || gw->IsUnspecified() || !ip || best.adapter->Alias.empty() ||
      !UsableGUID(best.adapter->GUID)) {
    return Error::New("invalid Windows IPv6 physical profile");
  }
  // IPAddress and Router stay empty, which is how physicalSourceAddress and
  // windowsPhysicalIdentity know to use the IPv6 address.
  PhysicalNetworkProfile p;
  p.ServiceName = best.adapter->Alias;
  p.InterfaceName = best.adapter->Alias;
  p.InterfaceIndex = best.adapter->Index;
  p.InterfaceGUID = normalizeWindowsInterfaceGUID(best.adapter->GUID);
  p.IPv6Address = FormatIP(*ip);
  p.IPv6Router = FormatIP(*gw);
  p.DNSServers = windowsPhysicalResolvers(best.adapter->DNSServers);
  p.CapturedAt = std::chrono::system_clock::now();
  return p;
}

}  // namespace velora
