// The uplink inventory from the IP Helper tables: adapters (GetAdaptersAddresses), IPv4
// interfaces, unicast addresses and default routes, plus the IPv6 default routes and
// addresses of the IPv6-only profile. Every table is freed on every way out.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "desktop/network/physical/ip_text.h"
#include "desktop/network/physical/physical_inventory.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf16.h"

namespace velora {
namespace {

// Reads adapters, interfaces, addresses and routes from the system's tables and copies them into
// the inventory records. The snapshot runs in a fixed order, because the adapter GUIDs are filled
// in last and depend on the routes already collected. Any failing table ends the snapshot with an
// error, so a partial inventory is not returned. The single-interface lookups query the system
// again and share only the text helpers and the table guard.
constexpr ULONG kAdapterFlags = 0x107;  // skip unicast, anycast, multicast; include all interfaces
constexpr ULONG kFirstBuffer = 15360;
constexpr ULONG kMaxBuffer = 16777216;
// A record shorter than this does not reach the LUID, so ReadAdapters refuses it before touching
// the field.
constexpr ULONG kLengthWithLUID = 232;
constexpr ULONG kLengthWithDHCPv6 = 296;

Error SystemError(DWORD code) { return Errorf("Windows error %d", static_cast<int64_t>(code)); }

// Lower case and without braces, 36 characters plus the NUL. The snapshot and the single lookup
// both format through here, so their texts can be compared directly.
std::string GUIDText(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned long>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return buf;
}

// The lengths 16 and 28 are the sizes of the IPv4 and IPv6 socket addresses, so a truncated one is
// refused before the copy. Failure gives an empty text and a false ok. The IPv6 scope is not
// copied, so a link-local address comes out without its zone.
std::string SockaddrText(const SOCKADDR* sa, int len, bool* ok) {
  *ok = true;
  IPAddr a;
  if (sa->sa_family == AF_INET && len >= 16) {
    a.is4 = true;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return FormatIP(a);
  }
  if (sa->sa_family == AF_INET6 && len >= 28) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return FormatIP(a);
  }
  *ok = false;
  return "";
}

std::string InetText(const SOCKADDR_INET& sa) {
  bool ok = false;
  // This union carries no length, so the size is chosen by family. A family that is neither IPv4
  // nor IPv6 is turned down by SockaddrText and yields an empty text.
  return SockaddrText(reinterpret_cast<const SOCKADDR*>(&sa), sa.si_family == AF_INET ? 16 : 28, &ok);
}

// Deleter for tables allocated by the system. A unique_ptr does not call it for null, so a guard
// can be set up before the null check.
struct TableFree {
  void operator()(void* p) const { FreeMibTable(p); }
};

Result<std::vector<windowsPhysicalAdapterRecord>> ReadAdapters() {
  ULONG size = kFirstBuffer;
  std::unique_ptr<char[]> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The starting value of rc lets the first call run. On overflow the system writes the needed
  // size into `size`, and the table may grow again before the next call, so up to three attempts
  // are made.
  for (int call = 0; call < 3 && rc == ERROR_BUFFER_OVERFLOW; ++call) {
    if (size < 1 || size > kMaxBuffer) return Error::New("Windows physical adapter inventory size is invalid");
    buf.reset(new char[size]);
    rc = GetAdaptersAddresses(AF_UNSPEC, kAdapterFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()),
                              &size);
  }
  if (rc == ERROR_BUFFER_OVERFLOW) return Error::New("Windows physical adapter inventory changed repeatedly");
  if (rc != NO_ERROR) return Errorf("Windows physical adapter inventory: %w", SystemError(rc));
  std::vector<windowsPhysicalAdapterRecord> out;
  // The records and their strings live inside buf, which is freed on return, so everything kept is
  // copied into the result. The GUID stays unset here.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); a; a = a->Next) {
    if (a->Length < kLengthWithLUID) return Error::New("Windows physical adapter inventory lacks LUID");
    windowsPhysicalAdapterRecord r;
    // An adapter without IPv4 has IfIndex 0; its IPv6 index is used then, so IPv6-only uplinks can
    // still be matched with their routes.
    r.Index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    r.LUID = a->Luid.Value;
    r.IfType = a->IfType;
    r.Alias = a->FriendlyName ? WideToUtf8(a->FriendlyName) : "";
    r.Up = a->OperStatus == IfOperStatusUp;
    r.DHCPEnabled = a->Dhcpv4Enabled != 0;
    // Derived from the interface type alone, while nativeWindowsLocalAdapter takes the system's
    // hardware flag; the two can differ for the same adapter.
    r.Hardware = r.IfType != 23 && r.IfType != 24 && r.IfType != 131;
    for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) {
      if (d->Address.lpSockaddr == nullptr) return Error::New("Windows physical DNS inventory lacks socket address");
      bool ok = false;
      std::string text = SockaddrText(d->Address.lpSockaddr, d->Address.iSockaddrLength, &ok);
      // One unreadable server address fails the whole inventory instead of silently shortening the
      // list.
      if (!ok) return Error::New("Windows physical DNS inventory has invalid socket address");
      r.DNSServers.push_back(std::move(text));
    }
    (void)kLengthWithDHCPv6;  // the DHCPv6 server is not needed by the selection
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Result<windowsPhysicalInventory> windowsNativePhysicalSnapshot() {
  windowsPhysicalInventory inv;
  auto adapters = ReadAdapters();
  if (!adapters.ok()) return adapters.error();
  inv.Adapters = std::move(*adapters);

  MIB_IPINTERFACE_TABLE* ifs = nullptr;
  if (DWORD rc = GetIpInterfaceTable(AF_INET, &ifs); rc != NO_ERROR) {
    return Errorf("Windows physical IP interface inventory: %w", SystemError(rc));
  }
  std::unique_ptr<void, TableFree> ifsGuard(ifs);
  if (ifs == nullptr) return Error::New("Windows physical IP interface inventory is missing");
  for (ULONG i = 0; i < ifs->NumEntries; ++i) {
    const MIB_IPINTERFACE_ROW& row = ifs->Table[i];
    if (row.Family != AF_INET) return Error::New("Windows physical IP interface inventory is not IPv4");
    inv.Interfaces.push_back({row.InterfaceIndex, row.InterfaceLuid.Value, row.Connected != 0, row.Metric});
  }

  // IPv4 and IPv6 use the same loop, and the guard frees each family's table at the end of its
  // pass.
  for (ADDRESS_FAMILY family : {ADDRESS_FAMILY(AF_INET), ADDRESS_FAMILY(AF_INET6)}) {
    MIB_UNICASTIPADDRESS_TABLE* addrs = nullptr;
    if (DWORD rc = GetUnicastIpAddressTable(family, &addrs); rc != NO_ERROR) {
      return Errorf("Windows physical IPv4 address inventory: %w", SystemError(rc));
    }
    std::unique_ptr<void, TableFree> addrsGuard(addrs);
    if (addrs == nullptr) return Error::New("Windows physical IPv4 address inventory is missing");
    for (ULONG i = 0; i < addrs->NumEntries; ++i) {
      const MIB_UNICASTIPADDRESS_ROW& row = addrs->Table[i];
      if (row.Address.si_family != family) return Error::New("Windows physical address inventory is not IPv4");
      // Only the preferred state counts; tentative, duplicate and deprecated addresses are
      // recorded as not preferred.
      const bool preferred = row.DadState == IpDadStatePreferred;
      if (family == AF_INET) {
        inv.Addresses.push_back({row.InterfaceIndex, row.InterfaceLuid.Value, InetText(row.Address),
                                 row.OnLinkPrefixLength, preferred, row.SkipAsSource != 0, false});
      } else if (!row.SkipAsSource) {
        inv.IPv6Addresses.push_back(
            {row.InterfaceIndex, InetText(row.Address), preferred, static_cast<int>(row.OnLinkPrefixLength)});
      }
    }
  }

  for (ADDRESS_FAMILY family : {ADDRESS_FAMILY(AF_INET), ADDRESS_FAMILY(AF_INET6)}) {
    MIB_IPFORWARD_TABLE2* routes = nullptr;
    if (DWORD rc = GetIpForwardTable2(family, &routes); rc != NO_ERROR) {
      return Errorf("Windows physical default route inventory: %w", SystemError(rc));
    }
    std::unique_ptr<void, TableFree> routesGuard(routes);
    if (routes == nullptr) return Error::New("Windows physical default route inventory is missing");
    for (ULONG i = 0; i < routes->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& row = routes->Table[i];
      if (row.DestinationPrefix.PrefixLength != 0) continue;
      if (family == AF_INET6) {
        // An IPv6 route with an unset next hop is recorded too, whereas the Linux reader drops
        // routes without a gateway.
        inv.IPv6Routes.push_back({row.InterfaceIndex, InetText(row.NextHop), row.Metric});
        continue;
      }
      const SOCKADDR_INET& dst = row.DestinationPrefix.Prefix;
      // With length 0 the address bits must be zero as well; anything else is taken as a broken
      // table and ends the snapshot.
      if (dst.si_family != AF_INET || dst.Ipv4.sin_addr.s_addr != 0) {
        return Error::New("Windows physical default prefix is invalid");
      }
      if (row.NextHop.si_family != AF_INET) return Error::New("Windows route address is not IPv4");
      inv.Routes.push_back({row.InterfaceIndex, row.InterfaceLuid.Value, InetText(row.NextHop), row.Metric});
    }
  }

  // Only adapters with a default route in either family get a GUID; the others keep it empty. A
  // failed conversion ends the snapshot, so adapters without such a route can't cause that.
  for (auto& a : inv.Adapters) {
    bool hasRoute = false;
    for (const auto& r : inv.Routes) hasRoute = hasRoute || r.Index == a.Index;
    for (const auto& r : inv.IPv6Routes) hasRoute = hasRoute || r.Index == a.Index;
    if (!hasRoute) continue;
    NET_LUID luid;
    luid.Value = a.LUID;
    GUID guid;
    if (DWORD rc = ConvertInterfaceLuidToGuid(&luid, &guid); rc != NO_ERROR) {
      return Errorf("Windows physical adapter GUID: %w", SystemError(rc));
    }
    a.GUID = GUIDText(guid);
  }
  return inv;
}

Result<windowsLocalAdapter> nativeWindowsLocalAdapter(int64_t index) {
  // The row must start zeroed: GetIfEntry2 looks at the LUID first and uses the index only when
  // the LUID is zero.
  MIB_IF_ROW2 row{};
  row.InterfaceIndex = static_cast<NET_IFINDEX>(index);
  if (DWORD rc = GetIfEntry2(&row); rc != NO_ERROR) return Errorf("Windows adapter %d: %w", index, SystemError(rc));
  windowsLocalAdapter a;
  a.Index = row.InterfaceIndex;
  a.LUID = row.InterfaceLuid.Value;
  a.IfType = row.Type;
  a.GUID = GUIDText(row.InterfaceGuid);
  a.Alias = WideToUtf8(row.Alias);
  a.Up = row.OperStatus == IfOperStatusUp;
  a.Hardware = row.InterfaceAndOperStatusFlags.HardwareInterface != 0;
  return a;
}

// Lists the interface's addresses of both families in table order, with no filter on state or
// skip-as-source. An interface without addresses gives an empty list, not an error.
Result<SystemInterfaceAddresses> systemInterfaceByIndex(int64_t index) {
  auto adapter = nativeWindowsLocalAdapter(index);
  if (!adapter.ok()) return adapter.error();
  SystemInterfaceAddresses out{adapter->Alias, {}};
  MIB_UNICASTIPADDRESS_TABLE* addrs = nullptr;
  if (DWORD rc = GetUnicastIpAddressTable(AF_UNSPEC, &addrs); rc != NO_ERROR) return SystemError(rc);
  std::unique_ptr<void, TableFree> guard(addrs);
  // A null table counts as empty here, while the snapshot treats it as an error.
  for (ULONG i = 0; addrs && i < addrs->NumEntries; ++i) {
    if (static_cast<int64_t>(addrs->Table[i].InterfaceIndex) == index) out.Addresses.push_back(InetText(addrs->Table[i].Address));
  }
  return out;
}

// There is no direct step from alias to index, so the name goes through the LUID; the adapter is
// then read afresh by that index.
Result<windowsLocalAdapter> systemInterfaceByName(const std::string& name) {
  NET_LUID luid{};
  const std::wstring alias = Utf8ToWide(name);
  if (DWORD rc = ConvertInterfaceAliasToLuid(alias.c_str(), &luid); rc != NO_ERROR) {
    return Errorf("Windows adapter %s: %w", name, SystemError(rc));
  }
  NET_IFINDEX index = 0;
  if (DWORD rc = ConvertInterfaceLuidToIndex(&luid, &index); rc != NO_ERROR) {
    return Errorf("Windows adapter %s: %w", name, SystemError(rc));
  }
  return nativeWindowsLocalAdapter(index);
}

Result<std::vector<std::string>> systemInterfaceAddressPrefixes(int64_t index) {
  MIB_UNICASTIPADDRESS_TABLE* addrs = nullptr;
  if (DWORD rc = GetUnicastIpAddressTable(AF_UNSPEC, &addrs); rc != NO_ERROR) return SystemError(rc);
  std::unique_ptr<void, TableFree> guard(addrs);
  std::vector<std::string> out;
  for (ULONG i = 0; addrs && i < addrs->NumEntries; ++i) {
    const MIB_UNICASTIPADDRESS_ROW& row = addrs->Table[i];
    if (static_cast<int64_t>(row.InterfaceIndex) != index) continue;
    out.push_back(InetText(row.Address) + "/" + std::to_string(row.OnLinkPrefixLength));
  }
  return out;
}

// An empty function object: calling it would throw, so a caller has to test it first.
LiveDnsReader liveSystemDNSReader() { return nullptr; }

}  // namespace velora
