// rtnetlink form of the IPv6 capture routes: on-link routes in the main table with the
// route protocol that marks this program's routes.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "desktop/network/ipv6routes/ipv6_tunnel_routes.h"
#include "desktop/network/netlink/netlink_attrs.h"
#include "desktop/network/netlink/route_message_attrs.h"
#include "desktop/network/netlink/rtnetlink_socket.h"
#include "desktop/network/routes/native_route_backend.h"
#include "internal/netaddr/ip_address.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// The public methods hold mu_ from start to end, so a dump and a request never interleave on the
// one shared socket. Rows are worded like the Windows inventory, which lets code above the
// interface treat both platforms alike.
class linuxIPv6RouteSystem : public IPv6RouteSystem {
 public:
  Result<std::vector<ipv6OSRoute>> List(const Ctx& ctx) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (Error err = ctx->Err()) return err;
    auto socket = Socket();
    if (!socket.ok()) return socket.error();
    // Route messages name their interface by index alone, so the names are read first for Parse to
    // look up.
    auto links = DumpLinkNames(**socket);
    if (!links.ok()) return Errorf("IPv6 route inventory: %w", links.error());
    std::vector<ipv6OSRoute> rows;
    // The request header limits the dump to IPv6. The clearing callback drops the rows gathered so
    // far, so a dump that starts over does not list routes twice.
    Error err = (*socket)->Dump(
        RTM_GETROUTE,
        [](nlmsghdr* nlh) {
          auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
          rtm->rtm_family = AF_INET6;
        },
        [&] { rows.clear(); },
        [&](const nlmsghdr* msg) -> Error {
          if (msg->nlmsg_type != RTM_NEWROUTE) return {};
          // Parse returns nothing for routes that are not plain unicast; those are skipped without
          // failing the inventory.
          if (auto row = Parse(msg, *links)) rows.push_back(std::move(*row));
          return {};
        });
    if (err) return Errorf("IPv6 route inventory: %w", err);
    return rows;
  }

  Result<std::vector<ipv6InterfaceAddress>> Addresses(const Ctx& ctx) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (Error err = ctx->Err()) return err;
    auto socket = Socket();
    if (!socket.ok()) return socket.error();
    std::vector<ipv6InterfaceAddress> out;
    Error err = (*socket)->Dump(
        RTM_GETADDR,
        [](nlmsghdr* nlh) {
          auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
          ifa->ifa_family = AF_INET6;
        },
        [&] { out.clear(); },
        [&](const nlmsghdr* msg) -> Error {
          if (msg->nlmsg_type != RTM_NEWADDR) return {};
          const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(msg));
          if (ifa->ifa_family != AF_INET6 || ifa->ifa_prefixlen > 128) return {};
          ForEachAttr(msg, sizeof(ifaddrmsg), [&](const nlattr* attr) {
            // The length test guards the 16-byte copy below.
            if (mnl_attr_get_type(attr) != IFA_ADDRESS || mnl_attr_get_payload_len(attr) != 16) return;
            netaddr::IPAddr addr;
            std::memcpy(addr.bytes.data(), mnl_attr_get_payload(attr), 16);
            // The address keeps its host bits: 2001:db8::5 with length 64 is listed as
            // 2001:db8::5/64, not as its network.
            out.push_back({static_cast<int64_t>(ifa->ifa_index),
                           netaddr::FormatIPAddr(addr) + "/" + std::to_string(ifa->ifa_prefixlen)});
          });
          return {};
        });
    if (err) return Errorf("IPv6 address inventory: %w", err);
    return out;
  }

  // Sends one request per prefix and stops at the first failure. Prefixes added before it are not
  // rolled back, so after an error the caller may find part of the list installed.
  Error Add(const Ctx& ctx, const std::vector<std::string>& prefixes, int64_t ifIndex, int metric) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto socket = Socket();
    if (!socket.ok()) return socket.error();
    for (const std::string& text : prefixes) {
      // Checked for each prefix, so a cancelled context stops the batch between two requests.
      if (Error err = ctx->Err()) return err;
      auto prefix = netaddr::ParseIPPrefix(text);
      if (!prefix || prefix->addr.is4) return Errorf("invalid IPv6 tunnel prefix %s", text);
      // With NLM_F_EXCL the kernel refuses a route that already exists instead of replacing it, so
      // another program's route is not overwritten.
      Error err = (*socket)->Request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, [&](nlmsghdr* nlh) {
        auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rtm->rtm_family = AF_INET6;
        rtm->rtm_dst_len = static_cast<unsigned char>(prefix->bits);
        rtm->rtm_table = RT_TABLE_MAIN;
        // Parse maps this same protocol to "NetMgmt", which is how List shows the routes added
        // here as owned.
        rtm->rtm_protocol = kLinuxOwnedRouteProtocol;
        rtm->rtm_type = RTN_UNICAST;
        rtm->rtm_scope = RT_SCOPE_UNIVERSE;
        // No gateway attribute is sent, so the route is on-link through RTA_OIF. The destination
        // takes all 16 bytes whatever its length; for 8000::/1 rtm_dst_len is 1.
        mnl_attr_put(nlh, RTA_DST, 16, prefix->addr.bytes.data());
        mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(ifIndex));
        mnl_attr_put_u32(nlh, RTA_PRIORITY, static_cast<uint32_t>(metric));
      });
      if (err) return Errorf("add IPv6 tunnel route %s: %w", text, err);
    }
    return Error();
  }

 private:
  // Opens the socket on first use and keeps it. A failed open leaves socket_ empty, so the next
  // call tries again. Callers must hold mu_, and the returned pointer stays owned by this object.
  Result<RtnetlinkSocket*> Socket() {
    if (!socket_) {
      auto opened = RtnetlinkSocket::Open();
      if (!opened.ok()) return Errorf("open route netlink socket: %w", opened.error());
      socket_ = std::move(*opened);
    }
    return socket_.get();
  }

  static std::optional<ipv6OSRoute> Parse(const nlmsghdr* nlh, const std::unordered_map<int, std::string>& links) {
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
    // The type test drops local, multicast and blackhole entries, among others.
    if (rtm->rtm_family != AF_INET6 || rtm->rtm_type != RTN_UNICAST || rtm->rtm_dst_len > 128) return std::nullopt;
    const auto attrs = ReadRouteMessageAttrs<16>(nlh);
    ipv6OSRoute row;
    netaddr::IPAddr dst_ip, gw_ip;
    dst_ip.bytes = attrs.dst;
    gw_ip.bytes = attrs.gateway;
    row.Prefix = netaddr::FormatIPAddr(dst_ip) + "/" + std::to_string(rtm->rtm_dst_len);
    row.Gateway = netaddr::FormatIPAddr(gw_ip);
    row.IfIndex = attrs.oif;
    // An interface that appeared after the link dump has no name here; its route is still listed,
    // with IfIndex set.
    if (auto link = links.find(static_cast<int>(attrs.oif)); link != links.end()) row.Device = link->second;
    row.Metric = attrs.priority;
    // Other protocols and tables stay as decimal numbers: a kernel route has protocol "2", and the
    // local table reads "255".
    row.Protocol = rtm->rtm_protocol == kLinuxOwnedRouteProtocol ? "NetMgmt" : std::to_string(rtm->rtm_protocol);
    row.Table = attrs.table == RT_TABLE_MAIN ? "ActiveStore" : std::to_string(attrs.table);
    // Multipath routes and nexthop objects keep their hops elsewhere, so the single Gateway and
    // IfIndex above do not fully describe such a route.
    row.Complex = attrs.multipath != nullptr || attrs.nexthop_object;
    return row;
  }

  std::mutex mu_;
  std::unique_ptr<RtnetlinkSocket> socket_;
};

}  // namespace

std::shared_ptr<IPv6RouteSystem> platformIPv6RouteSystem() { return std::make_shared<linuxIPv6RouteSystem>(); }

}  // namespace velora
