// The adapter backend over the Windows IP Helper API.
// Order matters: ws2tcpip.h must come before iphlpapi.h for the netioapi types.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <vector>

#include "desktop/network/tun/adapter_backend.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf16.h"

namespace velora {
namespace {

// Wraps any code as a failure, NO_ERROR included, so callers test rc first.
Error WinErr(DWORD rc) { return Errorf("Windows error %d", static_cast<unsigned>(rc)); }

// Pads each group with zeros and prints lower-case hex without braces, the form windowsTunIdentity
// promises. A Data1 of 0x1A2B becomes "00001a2b". Identities are compared as plain strings, so a
// change of format would make equal adapters look different.
std::string NormalizedGuid(const GUID& g) {
  return Sprintf("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(g.Data1), g.Data2,
                 g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                 g.Data4[7]);
}

struct NativeInterface {
  uint64_t luid = 0;
  std::string guid;
};

// Goes from index to LUID to GUID, so both values describe the adapter that held the index at the
// moment of the first conversion.
Result<NativeInterface> NativeInterfaceOf(int index) {
  NET_LUID luid{};
  DWORD rc = ConvertInterfaceIndexToLuid(static_cast<NET_IFINDEX>(index), &luid);
  if (rc != NO_ERROR) return WinErr(rc);
  GUID guid{};
  rc = ConvertInterfaceLuidToGuid(&luid, &guid);
  if (rc != NO_ERROR) return WinErr(rc);
  return NativeInterface{luid.Value, NormalizedGuid(guid)};
}

struct InventoryRow {
  int index = 0;
  uint64_t luid = 0;
  std::string alias;
  bool dhcp = false;
};

// Lists the adapters of both address families with the fields that DHCPEnabled compares.
// Everything is copied into rows, because the records and their strings live in buf and vanish
// with it.
Result<std::vector<InventoryRow>> AdapterInventory() {
  ULONG size = 16 * 1024;
  std::vector<uint8_t> buf;
  // Starting from the overflow code lets the loop run its first attempt.
  DWORD rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call writes the size it needs into size. If 16384 bytes are too few and 20000
  // are needed, the second attempt allocates 20000. Adapters may appear between calls, hence up to
  // four attempts; a fourth overflow is returned as an error.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return WinErr(rc);
  std::vector<InventoryRow> rows;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    InventoryRow row;
    row.index = static_cast<int>(a->IfIndex);
    row.luid = a->Luid.Value;
    row.alias = a->FriendlyName ? WideToUtf8(a->FriendlyName) : "";
    row.dhcp = (a->Flags & IP_ADAPTER_DHCP_ENABLED) != 0;
    rows.push_back(row);
  }
  return rows;
}

// Looks up the IPv4 interface by LUID, leaving the index unset, and then checks the index Windows
// reports. A LUID that now sits at another index is refused.
Result<MIB_IPINTERFACE_ROW> ReadIpInterface(const windowsTunIdentity& id) {
  MIB_IPINTERFACE_ROW row{};
  InitializeIpInterfaceEntry(&row);
  row.Family = AF_INET;
  row.InterfaceLuid.Value = id.LUID;
  DWORD rc = GetIpInterfaceEntry(&row);
  if (rc != NO_ERROR) return Errorf("read Wintun IPv4 interface: %w", WinErr(rc));
  if (static_cast<int>(row.InterfaceIndex) != id.Index || row.InterfaceLuid.Value != id.LUID) {
    return Error::New("Wintun IPv4 interface identity did not match");
  }
  return row;
}

MIB_UNICASTIPADDRESS_ROW UnicastRow(const windowsTunIdentity& id, const windowsTunAddress& a) {
  MIB_UNICASTIPADDRESS_ROW row{};
  InitializeUnicastIpAddressEntry(&row);
  row.InterfaceLuid.Value = id.LUID;
  row.InterfaceIndex = static_cast<NET_IFINDEX>(id.Index);
  row.Address.si_family = AF_INET;
  std::memcpy(&row.Address.Ipv4.sin_addr, a.IP.data(), 4);
  row.OnLinkPrefixLength = a.PrefixLength;
  row.PrefixOrigin = static_cast<NL_PREFIX_ORIGIN>(a.PrefixOrigin);
  row.SuffixOrigin = static_cast<NL_SUFFIX_ORIGIN>(a.SuffixOrigin);
  row.ValidLifetime = a.ValidLifetime;
  row.PreferredLifetime = a.PreferredLifetime;
  row.SkipAsSource = a.SkipAsSource;
  return row;
}

class IPHelperTunBackend : public windowsTunNativeBackend {
 public:
  // The alias comes from the interface entry, the LUID and GUID from the index conversions. If any
  // lookup fails there is no partial identity.
  Result<windowsTunIdentity> Identity(int index) override {
    MIB_IF_ROW2 ifrow{};
    ifrow.InterfaceIndex = static_cast<NET_IFINDEX>(index);
    DWORD rc = GetIfEntry2(&ifrow);
    if (rc != NO_ERROR) return WinErr(rc);
    auto native = NativeInterfaceOf(index);
    if (!native.ok()) return native.error();
    windowsTunIdentity id;
    id.Index = index;
    id.LUID = native->luid;
    id.GUID = native->guid;
    id.Name = WideToUtf8(ifrow.Alias);
    return id;
  }

  // Finds the adapter in the inventory and demands that index, LUID and alias all agree before
  // believing its DHCP flag.
  Result<bool> DHCPEnabled(const windowsTunIdentity& id) override {
    if (Error e = checkWindowsTunIdentity(*this, id); !e.ok()) return e;
    auto rows = AdapterInventory();
    if (!rows.ok()) return Errorf("read Wintun DHCP state: %w", rows.error());
    const InventoryRow* mine = nullptr;
    for (const auto& row : *rows) {
      if (row.index == id.Index) {
        mine = &row;
        break;
      }
      // Our LUID under a different index means the adapter has moved, so the search stops with an
      // error.
      if (row.luid == id.LUID) return Error::New("Wintun DHCP adapter identity did not match");
    }
    if (!mine) return Error::New("Wintun adapter is missing from DHCP inventory");
    if (mine->luid != id.LUID || mine->alias != id.Name) return Error::New("Wintun DHCP adapter identity did not match");
    // The inventory is a snapshot that takes time to collect. Checking again afterwards keeps its
    // flag from being reported for an adapter that changed meanwhile.
    if (Error e = checkWindowsTunIdentity(*this, id); !e.ok()) return e;
    return mine->dhcp;
  }

  // GetIfEntry knows the adapter by index alone, so the identity check before it is what ties the
  // answer to the right one. Status 1 is up.
  Result<bool> AdminUp(const windowsTunIdentity& id) override {
    if (Error e = checkWindowsTunIdentity(*this, id); !e.ok()) return e;
    MIB_IFROW row{};
    row.dwIndex = static_cast<DWORD>(id.Index);
    DWORD rc = GetIfEntry(&row);
    if (rc != NO_ERROR) return Errorf("read Wintun administrative status: %w", WinErr(rc));
    return row.dwAdminStatus == 1;
  }

  Error SetAdminUp(const windowsTunIdentity& id, bool up) override {
    if (Error e = checkWindowsTunIdentity(*this, id); !e.ok()) return e;
    MIB_IFROW row{};
    row.dwIndex = static_cast<DWORD>(id.Index);
    // 1 is administratively up and 2 is down; SetIfEntry changes nothing but this status.
    row.dwAdminStatus = up ? 1 : 2;
    DWORD rc = SetIfEntry(&row);
    if (rc != NO_ERROR) return Errorf("set Wintun administrative status: %w", WinErr(rc));
    return Error();
  }

  Result<windowsTunSettings> Settings(const windowsTunIdentity& id) override {
    if (Error e = checkWindowsTunIdentity(*this, id); !e.ok()) return e;
    auto row = ReadIpInterface(id);
    if (!row.ok()) return row.error();
    return windowsTunSettings{row->NlMtu, row->Metric, row->DadTransmits, row->UseAutomaticMetric != 0};
  }

  // Reads the current row, changes the four managed fields and writes it back, so the remaining
  // interface settings keep their values.
  Error SetSettings(const windowsTunIdentity& id, const windowsTunSettings& s) override {
    if (Error e = checkWindowsTunIdentity(*this, id); !e.ok()) return e;
    auto row = ReadIpInterface(id);
    if (!row.ok()) return row.error();
    MIB_IPINTERFACE_ROW r = *row;
    r.NlMtu = s.MTU;
    r.Metric = s.Metric;
    r.DadTransmits = s.DadTransmits;
    r.UseAutomaticMetric = s.AutomaticMetric ? 1 : 0;
    // SetIpInterfaceEntry can reject an IPv4 row with the SitePrefixLength that the read returned,
    // as an invalid parameter, so it is cleared before writing.
    r.SitePrefixLength = 0;
    DWORD rc = SetIpInterfaceEntry(&r);
    if (rc != NO_ERROR) return Errorf("set Wintun IPv4 interface settings: %w", WinErr(rc));
    return Error();
  }

  // The table spans all interfaces, so rows are picked by LUID; a row with our LUID but another
  // index or family fails the whole read.
  Result<std::vector<windowsTunAddress>> Addresses(const windowsTunIdentity& id) override {
    if (Error e = checkWindowsTunIdentity(*this, id); !e.ok()) return e;
    MIB_UNICASTIPADDRESS_TABLE* table = nullptr;
    DWORD rc = GetUnicastIpAddressTable(AF_INET, &table);
    if (rc != NO_ERROR) return Errorf("read Wintun IPv4 addresses: %w", WinErr(rc));
    if (!table) return Error::New("Wintun IPv4 address table is missing");
    std::vector<windowsTunAddress> out;
    Error err;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
      if (row.InterfaceLuid.Value != id.LUID) continue;
      if (static_cast<int>(row.InterfaceIndex) != id.Index || row.Address.si_family != AF_INET) {
        err = Error::New("Wintun IPv4 address identity did not match");
        // Leaves the loop instead of returning, so that FreeMibTable below still releases the
        // table.
        break;
      }
      windowsTunAddress a;
      std::memcpy(a.IP.data(), &row.Address.Ipv4.sin_addr, 4);
      a.PrefixLength = row.OnLinkPrefixLength;
      a.SkipAsSource = row.SkipAsSource != 0;
      a.DadState = static_cast<uint32_t>(row.DadState);
      a.PrefixOrigin = static_cast<uint32_t>(row.PrefixOrigin);
      a.SuffixOrigin = static_cast<uint32_t>(row.SuffixOrigin);
      a.ValidLifetime = row.ValidLifetime;
      a.PreferredLifetime = row.PreferredLifetime;
      out.push_back(a);
    }
    FreeMibTable(table);
    if (!err.ok()) return err;
    return out;
  }

  // Success means the row was accepted, not that the address is usable yet: duplicate-address
  // detection may still be running, which is why the configuration polls Addresses afterwards.
  Error CreateAddress(const windowsTunIdentity& id, const windowsTunAddress& a) override {
    if (Error e = checkWindowsTunIdentity(*this, id); !e.ok()) return e;
    MIB_UNICASTIPADDRESS_ROW row = UnicastRow(id, a);
    DWORD rc = CreateUnicastIpAddressEntry(&row);
    if (rc != NO_ERROR) return Errorf("create Wintun IPv4 address: %w", WinErr(rc));
    return Error();
  }

  // Fetches the live row by address and interface, and deletes it only if identity, prefix, source
  // flag and origins are still what the caller saw.
  Error DeleteAddress(const windowsTunIdentity& id, const windowsTunAddress& a) override {
    if (Error e = checkWindowsTunIdentity(*this, id); !e.ok()) return e;
    MIB_UNICASTIPADDRESS_ROW row = UnicastRow(id, a);
    MIB_UNICASTIPADDRESS_ROW live = row;
    DWORD rc = GetUnicastIpAddressEntry(&live);
    if (rc != NO_ERROR) return Errorf("read Wintun IPv4 address before deletion: %w", WinErr(rc));
    // Lifetimes and DAD state are not compared, as Windows may change them without anyone having
    // reconfigured the address.
    bool same = live.InterfaceLuid.Value == id.LUID && static_cast<int>(live.InterfaceIndex) == id.Index &&
                live.Address.si_family == AF_INET &&
                std::memcmp(&live.Address.Ipv4.sin_addr, a.IP.data(), 4) == 0 &&
                live.OnLinkPrefixLength == a.PrefixLength && (live.SkipAsSource != 0) == a.SkipAsSource &&
                static_cast<uint32_t>(live.PrefixOrigin) == a.PrefixOrigin &&
                static_cast<uint32_t>(live.SuffixOrigin) == a.SuffixOrigin;
    if (!same) return Error::New("refuse to delete changed Wintun IPv4 address");
    rc = DeleteUnicastIpAddressEntry(&live);
    if (rc != NO_ERROR) return Errorf("delete Wintun IPv4 address: %w", WinErr(rc));
    return Error();
  }
};

}  // namespace

std::unique_ptr<windowsTunNativeBackend> PlatformTunBackend(std::array<uint8_t, 4> /*peer*/) {
  return std::make_unique<IPHelperTunBackend>();
}

}  // namespace velora
