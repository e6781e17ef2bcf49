// Linux: the adapter's IPv6 address and MTU over rtnetlink, router advertisements off
// through the interface's accept_ra setting.
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <fstream>

#include "desktop/network/netlink/rtnetlink_socket.h"
#include "desktop/network/tun/tun_ipv6.h"
#include "internal/netaddr/ip_address.h"
#include "internal/runtime/format.h"

namespace velora {

// Works in the order accept_ra, MTU, address and returns at the first failure. Steps already done
// stay in place, so a failed call can leave the MTU changed without an address.
Error platformConfigureTunIPv6(const std::string& adapter, const std::string& address, int mtu) {
  // The name is also a path element of the interface's settings below.
  if (adapter.empty() || adapter.find('/') != std::string::npos || adapter[0] == '.') {
    return Errorf("IPv6 tunnel interface %s is unavailable", adapter);
  }
  const unsigned index = if_nametoindex(adapter.c_str());
  if (index == 0) return Errorf("IPv6 tunnel interface %s is unavailable", adapter);
  auto ip = netaddr::ParseIPAddr(address);
  if (!ip) return Error::New("invalid IPv6 tunnel address or MTU");
  {
    // One check after the flush covers open, write and flush: the stream is buffered, so a refused
    // write shows only then, and a failed open leaves the stream failed.
    std::ofstream accept_ra("/proc/sys/net/ipv6/conf/" + adapter + "/accept_ra");
    accept_ra << "0\n";
    accept_ra.flush();
    if (!accept_ra) return Errorf("disable router advertisements on %s", adapter);
  }
  auto socket = RtnetlinkSocket::Open();
  if (!socket.ok()) return Errorf("open route netlink socket: %w", socket.error());
  // No create flag: the request changes the link with this index.
  Error err = (*socket)->Request(RTM_NEWLINK, 0, [&](nlmsghdr* nlh) {
    auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifm->ifi_family = AF_UNSPEC;
    ifm->ifi_index = static_cast<int>(index);
    mnl_attr_put_u32(nlh, IFLA_MTU, static_cast<uint32_t>(mtu));
  });
  if (err) return Errorf("set IPv6 tunnel MTU: %w", err);
  // With NLM_F_REPLACE, setting an address that is already there updates it instead of failing as
  // a duplicate.
  err = (*socket)->Request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, [&](nlmsghdr* nlh) {
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_INET6;
    ifa->ifa_prefixlen = 128;
    ifa->ifa_flags = IFA_F_NODAD;
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    ifa->ifa_index = index;
    // Local and peer address are the same, which makes a plain /128 rather than a point-to-point
    // pair.
    mnl_attr_put(nlh, IFA_LOCAL, 16, ip->bytes.data());
    mnl_attr_put(nlh, IFA_ADDRESS, 16, ip->bytes.data());
    // The kernel prefers this 32-bit attribute to the header's 8-bit flags, so both carry the same
    // value. Without NODAD the address would start out tentative.
    mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
  });
  if (err) return Errorf("add IPv6 tunnel address: %w", err);
  return Error();
}

}  // namespace velora
