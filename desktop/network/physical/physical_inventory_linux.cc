// The uplink inventory over rtnetlink: links, IPv4 and IPv6 addresses and main-table
// default routes, each dump through the shared conversation (read to its end, repeated
// when interrupted). Linux has no interface metric (0, so the total is the route
// metric), no LUID (the index) and no adapter GUID (the identity of index and name).
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <net/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "desktop/network/adapter/adapter_identity.h"
#include "desktop/network/netlink/netlink_attrs.h"
#include "desktop/network/netlink/rtnetlink_socket.h"
#include "desktop/network/physical/ip_text.h"
#include "desktop/network/physical/physical_inventory.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"

namespace velora {
namespace {

// Asks the kernel for links, addresses and default routes and turns the replies into the inventory
// records. A full snapshot runs its five dumps one after another on a single socket, and each
// dump's restart callback empties just the lists that dump fills, so a repeated dump leaves no
// duplicates and spares earlier results. Lookups for one interface open their own sockets. Address
// attributes are checked for length before they reach AddressText, which copies 4 or 16 bytes
// without a check of its own.
std::string AddressText(int family, const void* data) {
  IPAddr a;
  a.is4 = family == AF_INET;
  std::memcpy(a.bytes.data(), data, a.is4 ? 4 : 16);
  return FormatIP(a);
}

// Builds the adapter record from the fixed header and two attributes. It serves both the full dump
// and the single lookup, so an adapter is classified the same way in each.
windowsLocalAdapter LinkFromMessage(const nlmsghdr* nlh) {
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  windowsLocalAdapter link;
  link.Index = ifi->ifi_index;
  link.LUID = static_cast<uint64_t>(ifi->ifi_index);
  std::string kind;
  ForEachAttr(nlh, sizeof(ifinfomsg), [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case IFLA_IFNAME:
        // The validation makes sure the text ends in a NUL inside the attribute; without it
        // mnl_attr_get_str could read past the end. A name that fails leaves Alias empty.
        if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) link.Alias = mnl_attr_get_str(attr);
        break;
      case IFLA_LINKINFO: {
        const char* tail = static_cast<const char*>(mnl_attr_get_payload(attr)) + mnl_attr_get_payload_len(attr);
        // The link kind is nested inside this attribute, so its children are walked by hand; the
        // distance to the tail shrinks with each step and stops the walk at the container's end.
        for (auto* a = static_cast<const nlattr*>(mnl_attr_get_payload(attr));
             mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a)) {
          if (mnl_attr_get_type(a) == IFLA_INFO_KIND && mnl_attr_validate(a, MNL_TYPE_NUL_STRING) >= 0) {
            kind = mnl_attr_get_str(a);
          }
        }
        break;
      }
      default:
        break;
    }
  });
  const bool loopback = ifi->ifi_type == ARPHRD_LOOPBACK || (ifi->ifi_flags & IFF_LOOPBACK);
  const bool ppp = ifi->ifi_type == ARPHRD_PPP;
  // The kind is needed next to the hardware type: a TAP device reports an Ethernet type and is
  // recognised only by its kind "tun". Kinds not listed here, such as a bridge, count as Ethernet
  // and therefore as Hardware.
  const bool tunnel = ifi->ifi_type == ARPHRD_NONE || kind == "tun" || kind == "wireguard";
  link.IfType = loopback ? kIfTypeLoopback : ppp ? kIfTypePPP : tunnel ? kIfTypeTunnel : kIfTypeEthernet;
  link.Hardware = !loopback && !ppp && !tunnel;
  // Being enabled is not enough; the link must also be running, so an enabled port with no cable
  // is not Up.
  link.Up = (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING);
  // This has to follow the attribute walk, because the identity is computed from the Alias filled
  // in there.
  link.GUID = AdapterIdentityGUID(ifi->ifi_index, link.Alias);
  return link;
}

void FillLinkDump(nlmsghdr* nlh) {
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
}

// Appends the addresses of one family to its own list in the inventory. Messages of another type
// or family are skipped, not treated as errors.
Error ReadAddresses(RtnetlinkSocket& s, int family, windowsPhysicalInventory* inv) {
  auto fill = [family](nlmsghdr* nlh) {
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = static_cast<uint8_t>(family);
  };
  auto restart = [&] {
    if (family == AF_INET) inv->Addresses.clear();
    else inv->IPv6Addresses.clear();
  };
  return s.Dump(RTM_GETADDR, fill, restart, [&](const nlmsghdr* nlh) -> Error {
    if (nlh->nlmsg_type != RTM_NEWADDR) return {};
    const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
    if (ifa->ifa_family != family) return {};
    const size_t len = family == AF_INET ? 4 : 16;
    // The header has only eight flag bits. This is the starting value, and the 32-bit IFA_FLAGS
    // attribute replaces it when the kernel sends one.
    uint32_t flags = ifa->ifa_flags;
    const void* local = nullptr;
    const void* address = nullptr;
    bool finite = false;
    ForEachAttr(nlh, sizeof(ifaddrmsg), [&](const nlattr* attr) {
      switch (mnl_attr_get_type(attr)) {
        case IFA_LOCAL:
          if (mnl_attr_get_payload_len(attr) == len) local = mnl_attr_get_payload(attr);
          break;
        case IFA_ADDRESS:
          if (mnl_attr_get_payload_len(attr) == len) address = mnl_attr_get_payload(attr);
          break;
        case IFA_FLAGS:
          if (mnl_attr_get_payload_len(attr) == 4) flags = mnl_attr_get_u32(attr);
          break;
        case IFA_CACHEINFO:
          if (mnl_attr_get_payload_len(attr) >= sizeof(ifa_cacheinfo)) {
            // All bits set means the address never expires. A leased address with 3600 seconds
            // left is finite, and one with no cache information stays not finite.
            finite = static_cast<const ifa_cacheinfo*>(mnl_attr_get_payload(attr))->ifa_valid != 0xFFFFFFFFu;
          }
          break;
        default:
          break;
      }
    });
    // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL is ours, so the
    // local one wins. IPv6 addresses often carry IFA_ADDRESS alone, hence the fallback.
    const void* ip = local ? local : address;
    if (ip == nullptr) return {};
    // An address still in duplicate detection, or one that failed it, can't serve as a source yet.
    const bool preferred = !(flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED));
    if (family == AF_INET) {
      // The index also fills the LUID field, matching LinkFromMessage. The constant false sits
      // where the Windows reader puts its skip-as-source flag.
      inv->Addresses.push_back({static_cast<int64_t>(ifa->ifa_index), ifa->ifa_index, AddressText(AF_INET, ip),
                                ifa->ifa_prefixlen, preferred, false, finite});
    } else if (ifa->ifa_scope == RT_SCOPE_UNIVERSE) {
      inv->IPv6Addresses.push_back({static_cast<int64_t>(ifa->ifa_index), AddressText(AF_INET6, ip),
                                    preferred && !(flags & IFA_F_DEPRECATED), ifa->ifa_prefixlen});
    }
    return {};
  });
}

// Collects one family's default routes from the main table. A multipath route becomes one record
// per next hop, all with the same metric.
Error ReadDefaultRoutes(RtnetlinkSocket& s, int family, windowsPhysicalInventory* inv) {
  auto fill = [family](nlmsghdr* nlh) {
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<uint8_t>(family);
  };
  auto restart = [&] {
    if (family == AF_INET) inv->Routes.clear();
    else inv->IPv6Routes.clear();
  };
  return s.Dump(RTM_GETROUTE, fill, restart, [&](const nlmsghdr* nlh) -> Error {
    if (nlh->nlmsg_type != RTM_NEWROUTE) return {};
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
    // A destination length of 0 marks a default route. The unicast check drops defaults that lead
    // nowhere, such as blackhole or unreachable ones.
    if (rtm->rtm_family != family || rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST) return {};
    const size_t len = family == AF_INET ? 4 : 16;
    // The table field in the header is a single byte; RTA_TABLE carries the full number and
    // overrides it, so the table can be tested only after the walk. A route without a priority
    // attribute keeps metric 0.
    uint32_t table = rtm->rtm_table, oif = 0, metric = 0;
    std::string gateway;
    const nlattr* multipath = nullptr;
    ForEachAttr(nlh, sizeof(rtmsg), [&](const nlattr* attr) {
      switch (mnl_attr_get_type(attr)) {
        case RTA_TABLE:
          if (mnl_attr_get_payload_len(attr) == 4) table = mnl_attr_get_u32(attr);
          break;
        case RTA_OIF:
          if (mnl_attr_get_payload_len(attr) == 4) oif = mnl_attr_get_u32(attr);
          break;
        case RTA_PRIORITY:
          if (mnl_attr_get_payload_len(attr) == 4) metric = mnl_attr_get_u32(attr);
          break;
        case RTA_GATEWAY:
          if (mnl_attr_get_payload_len(attr) == len) gateway = AddressText(family, mnl_attr_get_payload(attr));
          break;
        case RTA_MULTIPATH:
          multipath = attr;
          break;
        default:
          break;
      }
    });
    if (table != RT_TABLE_MAIN) return {};
    auto add = [&](uint32_t index, std::string gw) {
      if (family == AF_INET) {
        inv->Routes.push_back({static_cast<int64_t>(index), index, gw.empty() ? "0.0.0.0" : gw, metric});
      } else if (!gw.empty()) {
        inv->IPv6Routes.push_back({static_cast<int64_t>(index), gw, metric});
      }
    };
    if (multipath == nullptr) {
      add(oif, gateway);
      return {};
    }
    const auto* payload = static_cast<const char*>(mnl_attr_get_payload(multipath));
    size_t remaining = mnl_attr_get_payload_len(multipath);
    while (remaining >= sizeof(rtnexthop)) {
      const auto* nh = reinterpret_cast<const rtnexthop*>(payload);
      // A hop shorter than its own header, or longer than what is left, ends the walk; hops
      // already added stay.
      if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > remaining) break;
      std::string hop;
      // RTNH_LENGTH(0) is the aligned size of the hop header, so this leaves just the bytes of the
      // hop's own attributes.
      size_t attrRemaining = nh->rtnh_len - RTNH_LENGTH(0);
      for (const auto* a = reinterpret_cast<const rtattr*>(payload + RTNH_LENGTH(0)); RTA_OK(a, attrRemaining);
           a = RTA_NEXT(a, attrRemaining)) {
        if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == len) hop = AddressText(family, RTA_DATA(a));
      }
      add(static_cast<uint32_t>(nh->rtnh_ifindex), hop);
      const size_t step = RTNH_ALIGN(nh->rtnh_len);
      // Both numbers are unsigned, so stopping here keeps the subtraction from wrapping. Two hops
      // of 16 bytes start with 32 remaining: the first step leaves 16, and the second equals what
      // remains and ends the loop.
      if (step >= remaining) break;
      payload += step;
      remaining -= step;
    }
    return {};
  });
}

}  // namespace

Result<windowsPhysicalInventory> windowsNativePhysicalSnapshot() {
  auto sock = RtnetlinkSocket::Open();
  if (!sock.ok()) return Errorf("physical adapter inventory: %w", sock.error());
  RtnetlinkSocket& s = **sock;
  // Read once before the dumps, so every adapter gets the same list. A failure here does not fail
  // the snapshot; the adapters just have no servers.
  auto servers = getCurrentSystemDNSLive();
  windowsPhysicalInventory inv;
  Error err = s.Dump(
      RTM_GETLINK, FillLinkDump, [&] { inv.Adapters.clear(), inv.Interfaces.clear(); },
      [&](const nlmsghdr* nlh) -> Error {
        if (nlh->nlmsg_type != RTM_NEWLINK) return {};
        const windowsLocalAdapter link = LinkFromMessage(nlh);
        const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
        inv.Adapters.push_back({link.Index, link.LUID, link.IfType, link.Alias, link.GUID, link.Up, false,
                                link.Hardware, servers.ok() ? *servers : std::vector<std::string>{}});
        // Connected looks at the running flag alone, while the adapter's Up also requires the link
        // to be enabled. The last 0 is the interface metric.
        inv.Interfaces.push_back({link.Index, link.LUID, (ifi->ifi_flags & IFF_RUNNING) != 0, 0});
        return {};
      });
  if (err) return Errorf("physical adapter inventory: %w", err);
  if (Error e = ReadAddresses(s, AF_INET, &inv)) return Errorf("physical IPv4 address inventory: %w", e);
  if (Error e = ReadDefaultRoutes(s, AF_INET, &inv)) return Errorf("physical default route inventory: %w", e);
  if (Error e = ReadAddresses(s, AF_INET6, &inv)) return Errorf("physical IPv6 address inventory: %w", e);
  if (Error e = ReadDefaultRoutes(s, AF_INET6, &inv)) return Errorf("physical IPv6 route inventory: %w", e);
  return inv;
}

Result<windowsLocalAdapter> nativeWindowsLocalAdapter(int64_t index) {
  // The kernel's index is a positive int; this range check keeps the cast below from cutting a
  // larger value down to some other interface's index.
  if (index <= 0 || index > INT32_MAX) return Errorf("interface %d is unavailable", index);
  auto sock = RtnetlinkSocket::Open();
  if (!sock.ok()) return sock.error();
  std::optional<windowsLocalAdapter> link;
  Error err = (*sock)->Request(
      RTM_GETLINK, 0,
      [&](nlmsghdr* nlh) {
        auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
        ifi->ifi_family = AF_UNSPEC;
        ifi->ifi_index = static_cast<int>(index);
      },
      [&](const nlmsghdr* nlh) -> Error {
        if (nlh->nlmsg_type == RTM_NEWLINK) link = LinkFromMessage(nlh);
        return {};
      });
  if (err) return Errorf("interface %d is unavailable: %w", index, err);
  // The request can succeed without delivering a link message, and the answer must be for the
  // index that was asked for.
  if (!link || link->Index != index) return Errorf("interface %d is unavailable", index);
  return *link;
}

// Lists IPv4 addresses first, then IPv6. As it goes through ReadAddresses, link-local IPv6
// addresses are missing here, although systemInterfaceAddressPrefixes reports them.
Result<SystemInterfaceAddresses> systemInterfaceByIndex(int64_t index) {
  auto link = nativeWindowsLocalAdapter(index);
  if (!link.ok()) return link.error();
  auto sock = RtnetlinkSocket::Open();
  if (!sock.ok()) return sock.error();
  windowsPhysicalInventory inv;
  if (Error e = ReadAddresses(**sock, AF_INET, &inv)) return e;
  if (Error e = ReadAddresses(**sock, AF_INET6, &inv)) return e;
  SystemInterfaceAddresses out{link->Alias, {}};
  for (const auto& a : inv.Addresses) {
    if (a.Index == index) out.Addresses.push_back(a.IPAddress);
  }
  for (const auto& a : inv.IPv6Addresses) {
    if (a.Index == index) out.Addresses.push_back(a.IPAddress);
  }
  return out;
}

// Resolves the name to an index and then reads the link by that index, so the record is built the
// same way as in the other lookups.
Result<windowsLocalAdapter> systemInterfaceByName(const std::string& name) {
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return Errorf("interface %s is unavailable: %s", name, std::strerror(errno));
  return nativeWindowsLocalAdapter(index);
}

// Reads both families in one dump and keeps the addresses of a single interface, with no filter on
// scope or state.
Result<std::vector<std::string>> systemInterfaceAddressPrefixes(int64_t index) {
  auto sock = RtnetlinkSocket::Open();
  if (!sock.ok()) return sock.error();
  std::vector<std::string> out;
  Error err = (*sock)->Dump(
      RTM_GETADDR,
      [](nlmsghdr* nlh) {
        auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
        ifa->ifa_family = AF_UNSPEC;
      },
      [&] { out.clear(); },
      [&](const nlmsghdr* nlh) -> Error {
        if (nlh->nlmsg_type != RTM_NEWADDR) return {};
        const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
        // The dump covers every interface, so the selection by index happens on this side.
        if (static_cast<int64_t>(ifa->ifa_index) != index) return {};
        if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return {};
        const size_t len = ifa->ifa_family == AF_INET ? 4 : 16;
        const void* local = nullptr;
        const void* address = nullptr;
        ForEachAttr(nlh, sizeof(ifaddrmsg), [&](const nlattr* attr) {
          // Attributes of another length can't be addresses of this family, so one check covers
          // both cases below.
          if (mnl_attr_get_payload_len(attr) != len) return;
          if (mnl_attr_get_type(attr) == IFA_LOCAL) local = mnl_attr_get_payload(attr);
          if (mnl_attr_get_type(attr) == IFA_ADDRESS) address = mnl_attr_get_payload(attr);
        });
        const void* ip = local ? local : address;
        if (ip != nullptr) out.push_back(AddressText(ifa->ifa_family, ip) + "/" + std::to_string(ifa->ifa_prefixlen));
        return {};
      });
  if (err) return Errorf("addresses of interface %d: %w", index, err);
  return out;
}

// Hands out the plain file reader, not getCurrentSystemDNSLive, so the DNS journal is not
// consulted.
LiveDnsReader liveSystemDNSReader() { return readResolverConfigServers; }

}  // namespace velora
