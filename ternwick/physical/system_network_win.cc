/*
 * Reads adapters and routes through the Windows IP Helper API and pins sockets to an interface by
 * index. Adapters() and Routes() copy what they need out of system-format buffers into the
 * program's own types, so no result points into those buffers. Unlike addresses and resolvers,
 * hardware status comes from the caller's hook if there is one, and otherwise from a separate
 * lookup per adapter. Failures of the system calls are reported as public exit codes.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <vector>

#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/physical/system_network.h"

namespace velora::ternwick::physical {
namespace {

// Address bytes of a socket address long enough for its family; unset otherwise.
netstack::Address fromSockaddr(const SOCKET_ADDRESS& sa) {
  if (!sa.lpSockaddr) return {};
  // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6; a shorter length would mean reading
  // past the end of the address.
  if (sa.lpSockaddr->sa_family == AF_INET && sa.iSockaddrLength >= 16) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa.lpSockaddr);
    return netstack::Address::V4({reinterpret_cast<const uint8_t*>(&in->sin_addr), 4});
  }
  if (sa.lpSockaddr->sa_family == AF_INET6 && sa.iSockaddrLength >= 28) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa.lpSockaddr);
    return netstack::Address::V6({reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16});
  }
  return {};
}

// An unspecified family gives an address of length 0, which Routes() then treats as having no next
// hop.
netstack::Address routeAddress(const SOCKADDR_INET& sa) {
  if (sa.si_family == AF_INET) return netstack::Address::V4({reinterpret_cast<const uint8_t*>(&sa.Ipv4.sin_addr), 4});
  if (sa.si_family == AF_INET6) {
    return netstack::Address::V6({reinterpret_cast<const uint8_t*>(&sa.Ipv6.sin6_addr), 16});
  }
  return {};
}

std::string narrow(const char* s) { return s ? std::string(s) : std::string(); }

class windowsSystemNetwork : public SystemNetwork {
 public:
  explicit windowsSystemNetwork(SystemNetworkOptions o) : options_(std::move(o)) {}

  Result<std::vector<Adapter>> Adapters() override {
    ULONG size = 16384;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // When the buffer is too small, the call writes the needed size into size and the next pass
    // allocates that much. The need can grow between passes as adapters appear, hence several
    // tries, bounded to four calls and 1 MiB.
    for (int call = 0; call < 4 && rc == ERROR_BUFFER_OVERFLOW; ++call) {
      if (size > 1048576) return exitcodes::kPhysicalNetworkUnavailable;
      buffer.assign(size, 0);
      rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_GATEWAYS, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    // This also catches the case where the fourth call still reported an overflow.
    if (rc != NO_ERROR) return exitcodes::kPhysicalNetworkUnavailable;
    std::vector<Adapter> out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
      Adapter adapter;
      adapter.name = narrow(a->AdapterName);
      adapter.index4 = a->IfIndex;
      adapter.index6 = a->Ipv6IfIndex;
      adapter.up = a->OperStatus == IfOperStatusUp;
      adapter.mtu = a->Mtu;
      adapter.metric4 = a->Ipv4Metric;
      adapter.metric6 = a->Ipv6Metric;
      if (options_.isHardware) {
        adapter.hardware = options_.isHardware(adapter.name);
      } else {
        // The row is looked up by index because its LUID is left zero. A failed lookup counts as
        // not hardware.
        MIB_IF_ROW2 row{};
        row.InterfaceIndex = a->IfIndex;
        adapter.hardware = GetIfEntry2(&row) == NO_ERROR &&
                           row.InterfaceAndOperStatusFlags.HardwareInterface;
      }
      for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
        const netstack::Address addr = fromSockaddr(u->Address);
        // Length 0 means fromSockaddr could not read the address, so the entry is dropped and the
        // adapter kept.
        if (addr.len == 0) continue;
        // An address still under duplicate detection, or found to be a duplicate, is listed too,
        // with the last field false.
        adapter.addresses.push_back(
            AdapterAddress{addr, static_cast<int>(u->OnLinkPrefixLength), u->DadState == IpDadStatePreferred});
      }
      for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) {
        const netstack::Address addr = fromSockaddr(d->Address);
        if (addr.len != 0) adapter.dns.push_back(IPAddr{addr, ""});
      }
      for (auto* g = a->FirstGatewayAddress; g; g = g->Next) {
        const netstack::Address addr = fromSockaddr(g->Address);
        if (addr.len != 0) adapter.gateways.push_back(IPAddr{addr, ""});
      }
      out.push_back(std::move(adapter));
    }
    return out;
  }

  Result<std::vector<RouteRow>> Routes() override {
    MIB_IPFORWARD_TABLE2* table = nullptr;
    if (GetIpForwardTable2(AF_UNSPEC, &table) != NO_ERROR) return exitcodes::kPhysicalNetworkUnavailable;
    std::vector<RouteRow> rows;
    // Exactly 65536 entries are still accepted. A larger table is refused as a whole, not cut
    // short, so a caller never takes part of the routes for all of them.
    if (table->NumEntries <= 65536) {
      for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_IPFORWARD_ROW2& r = table->Table[i];
        RouteRow row;
        row.index = r.InterfaceIndex;
        row.destination = routeAddress(r.DestinationPrefix.Prefix);
        row.prefix = r.DestinationPrefix.PrefixLength;
        const netstack::Address hop = routeAddress(r.NextHop);
        bool zero = true;
        // An all-zero next hop means the destination is on-link, so nextHop stays unset.
        for (size_t b = 0; b < hop.len; ++b) zero = zero && hop.bytes[b] == 0;
        if (!zero) row.nextHop = hop;
        row.metric = r.Metric;
        rows.push_back(row);
      }
    }
    // The count is taken before FreeMibTable, since the table can't be read afterwards, and the
    // table is freed on both outcomes.
    const bool tooMany = table->NumEntries > 65536;
    FreeMibTable(table);
    if (tooMany) return exitcodes::kPhysicalNetworkUnavailable;
    return rows;
  }

  Error BindInterface(intptr_t socket, const Profile& profile) override {
    const auto s = static_cast<SOCKET>(socket);
    if (profile.Source.addr.is_v4()) {
      // The IPv4 option wants the index in network byte order: index 12 goes in as the bytes 00 00
      // 00 0C. The IPv6 option below takes it in host order, so the two must not be merged.
      const DWORD index = htonl(profile.InterfaceIndex);
      if (setsockopt(s, IPPROTO_IP, 31 /* IP_UNICAST_IF */, reinterpret_cast<const char*>(&index), sizeof index) != 0) {
        return exitcodes::kBindingFailed;
      }
      return {};
    }
    const DWORD index = profile.InterfaceIndex;
    if (setsockopt(s, IPPROTO_IPV6, 31 /* IPV6_UNICAST_IF */, reinterpret_cast<const char*>(&index), sizeof index) !=
        0) {
      return exitcodes::kBindingFailed;
    }
    return {};
  }

 private:
  SystemNetworkOptions options_;
};

}  // namespace

std::shared_ptr<SystemNetwork> NewSystemNetwork(SystemNetworkOptions options) {
  return std::make_shared<windowsSystemNetwork>(std::move(options));
}

}  // namespace velora::ternwick::physical
