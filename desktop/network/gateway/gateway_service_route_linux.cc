/*
 * Asks the kernel over rtnetlink which routing table entry matches the address, and accepts it
 * only if it is the attached subnet's own route on the given interface. A socket or request that
 * fails, or a reply without a route, answers false.
 */
#include <arpa/inet.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include "desktop/foundation/gateway_rules.h"
#include "desktop/network/gateway/gateway_service_route.h"
#include "desktop/network/netlink/route_message_attrs.h"
#include "desktop/network/netlink/rtnetlink_socket.h"

namespace velora {

bool gatewayServiceRouteAllowed(uint32_t interface_index, const netaddr::IPAddr& address) {
  if (interface_index == 0 || !gatewayServiceUnicast(address)) return false;
  auto socket = RtnetlinkSocket::Open();
  if (!socket.ok()) return false;
  const size_t size = address.is4 ? 4 : 16;
  bool direct = false;
  Error err = (*socket)->Request(
      RTM_GETROUTE, 0,
      [&](nlmsghdr* nlh) {
        auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rtm->rtm_family = address.is4 ? AF_INET : AF_INET6;
        rtm->rtm_dst_len = static_cast<unsigned char>(size * 8);
        // Without this flag the reply would describe the single host with its full prefix length,
        // and the rtm_dst_len test below could not tell a default route.
        rtm->rtm_flags = RTM_F_FIB_MATCH;  // the matching table entry, not a resolved host route
        mnl_attr_put(nlh, RTA_DST, size, address.bytes.data());
      },
      [&](const nlmsghdr* msg) -> Error {
        if (msg->nlmsg_type != RTM_NEWROUTE) return {};
        const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(msg));
        bool has_gateway = false;
        // Stays 0 when the route names no single outgoing interface, which cannot equal the
        // interface index, already known to be nonzero.
        uint32_t oif = 0;
        ForEachAttr(msg, sizeof(rtmsg), [&](const nlattr* attr) {
          // RTA_VIA carries a next hop of another address family, so it rules out a direct route
          // just as RTA_GATEWAY does.
          if (mnl_attr_get_type(attr) == RTA_GATEWAY || mnl_attr_get_type(attr) == RTA_VIA) has_gateway = true;
          if (mnl_attr_get_type(attr) == RTA_OIF && mnl_attr_get_payload_len(attr) == 4) oif = mnl_attr_get_u32(attr);
        });
        // The attached subnet's own route: unicast, link scope, a prefix (not a default
        // route), no next hop.
        direct = rtm->rtm_type == RTN_UNICAST && rtm->rtm_scope == RT_SCOPE_LINK && rtm->rtm_dst_len > 0 &&
                 !has_gateway && oif == interface_index;
        return {};
      });
  return !err && direct;
}

}  // namespace velora
