// The attributes of one rtnetlink route message that the Linux route backends read,
// for one address family. Attributes of an unexpected size are skipped (an address of
// another size is also flagged, for a caller that refuses such a route).
#pragma once

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "desktop/network/netlink/netlink_attrs.h"

namespace velora {

// kAddressSize is 4 for IPv4 routes, 16 for IPv6 routes.
template <size_t kAddressSize>
struct RouteMessageAttrs {
  uint32_t table = 0;  // RTA_TABLE, else the header's table
  std::array<uint8_t, kAddressSize> dst{};
  std::array<uint8_t, kAddressSize> gateway{};
  uint32_t oif = 0;
  uint32_t priority = 0;
  const nlattr* multipath = nullptr;  // RTA_MULTIPATH, inside the message
  bool nexthop_object = false;        // RTA_NH_ID: the next hops live elsewhere
  bool other_address_size = false;    // an RTA_DST or RTA_GATEWAY not of kAddressSize
};

// Reads the attributes of the route message `nlh` (rtmsg header); a later attribute of
// a type overrides an earlier one.
template <size_t kAddressSize>
RouteMessageAttrs<kAddressSize> ReadRouteMessageAttrs(const nlmsghdr* nlh) {
  RouteMessageAttrs<kAddressSize> out;
  out.table = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh))->rtm_table;
  auto read_address = [&](const nlattr* attr, std::array<uint8_t, kAddressSize>* to) {
    if (mnl_attr_get_payload_len(attr) != kAddressSize) {
      out.other_address_size = true;
      return;
    }
    std::memcpy(to->data(), mnl_attr_get_payload(attr), kAddressSize);
  };
  ForEachAttr(nlh, sizeof(rtmsg), [&](const nlattr* attr) {
    const uint16_t len = mnl_attr_get_payload_len(attr);
    switch (mnl_attr_get_type(attr)) {
      case RTA_TABLE:
        if (len == 4) out.table = mnl_attr_get_u32(attr);
        break;
      case RTA_DST:
        read_address(attr, &out.dst);
        break;
      case RTA_GATEWAY:
        read_address(attr, &out.gateway);
        break;
      case RTA_OIF:
        if (len == 4) out.oif = mnl_attr_get_u32(attr);
        break;
      case RTA_PRIORITY:
        if (len == 4) out.priority = mnl_attr_get_u32(attr);
        break;
      case RTA_MULTIPATH:
        out.multipath = attr;
        break;
      case RTA_NH_ID:
        out.nexthop_object = true;
        break;
      default:
        break;
    }
  });
  return out;
}

}  // namespace velora
