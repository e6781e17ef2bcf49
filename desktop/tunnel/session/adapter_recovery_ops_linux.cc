/*
 * Speaks rtnetlink to the kernel for the adapter check, the bring-up and the route listing.
 * Operations that reach the kernel open a socket of their own and release it on return, so nothing
 * is kept between calls. The check and the bring-up share one lookup by name, whose interface
 * index the bring-up then uses. The route listing joins two dumps on one socket, links first and
 * then routes, so that interface indexes can be shown as names.
 */
#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <map>

#include "desktop/network/netlink/netlink_attrs.h"
#include "desktop/network/netlink/rtnetlink_socket.h"
#include "desktop/tunnel/session/adapter_recovery_ops.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// Routes written to the log at most; a router's full table would flood it.
constexpr size_t kMaxRouteLines = 4096;

struct LinkRow {
  int index = 0;
  unsigned flags = 0;
};

Result<LinkRow> FindLink(RtnetlinkSocket& sock, const std::string& name) {
  // IFNAMSIZ (16 on Linux) counts the terminating zero, so a name of 15 bytes passes and one of 16
  // is refused before a request is sent.
  if (name.empty() || name.size() >= IFNAMSIZ) return Errorf("invalid interface name \"%s\"", name);
  LinkRow row;
  Error err = sock.Request(
      RTM_GETLINK, 0,
      [&](nlmsghdr* nlh) {
        auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
        ifi->ifi_family = AF_UNSPEC;
        mnl_attr_put_strz(nlh, IFLA_IFNAME, name.c_str());
      },
      [&](const nlmsghdr* reply) -> Error {
        // Other replies are passed over without an error; if no link message comes, the index
        // stays 0.
        if (reply->nlmsg_type != RTM_NEWLINK) return {};
        const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(reply));
        row.index = ifi->ifi_index;
        row.flags = ifi->ifi_flags;
        return {};
      });
  if (err) return Errorf("link %s: %w", name, err);
  // Linux numbers interfaces from 1, so 0 here means that no reply filled the row.
  if (row.index == 0) return Errorf("link %s not found", name);
  return row;
}

// The buffer starts zeroed, so the result is an empty string when inet_ntop fails. For AF_INET,
// `data` must point to at least 4 bytes; the callers check that length first.
std::string Address(int family, const void* data) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, data, text, sizeof(text));
  return text;
}

class NetlinkRecoveryOps : public AdapterRecoveryOps {
 public:
  Error CheckAdapter(const std::string& name) override {
    Result<std::unique_ptr<RtnetlinkSocket>> sock = RtnetlinkSocket::Open();
    if (!sock.ok()) return sock.error();
    Result<LinkRow> link = FindLink(**sock, name);
    return link.ok() ? Error() : link.error();
  }

  std::string BringUpCommandLine(const std::string& name) override { return "ip link set dev " + name + " up"; }

  Error BringAdapterUp(const std::string& name) override {
    Result<std::unique_ptr<RtnetlinkSocket>> sock = RtnetlinkSocket::Open();
    if (!sock.ok()) return sock.error();
    Result<LinkRow> link = FindLink(**sock, name);
    if (!link.ok()) return link.error();
    return (*sock)->Request(RTM_NEWLINK, 0, [&](nlmsghdr* nlh) {
      auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
      ifi->ifi_family = AF_UNSPEC;
      ifi->ifi_index = link->index;
      // ifi_change is the mask of the flags to alter: with just IFF_UP in it, the link's other
      // flags keep their values although ifi_flags leaves them 0.
      ifi->ifi_change = IFF_UP;
      ifi->ifi_flags = IFF_UP;
    });
  }

  Result<std::string> RouteTable() override {
    Result<std::unique_ptr<RtnetlinkSocket>> sock = RtnetlinkSocket::Open();
    if (!sock.ok()) return sock.error();
    auto names = DumpLinkNames(**sock);
    if (!names.ok()) return Errorf("list links: %w", names.error());

    std::string table;
    size_t lines = 0;
    size_t omitted = 0;
    // The second callback resets the text and both counters together; resetting one alone would
    // leave rows listed twice or a wrong count of omitted routes.
    Error err = (*sock)->Dump(
        RTM_GETROUTE,
        [](nlmsghdr* nlh) {
          auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
          rtm->rtm_family = AF_INET;
        },
        [&] { table.clear(), lines = 0, omitted = 0; },
        [&](const nlmsghdr* msg) -> Error {
          if (msg->nlmsg_type != RTM_NEWROUTE) return {};
          // Past the limit routes are counted but still answered with success, so that the dump
          // runs on and the total is right: 5000 routes give 4096 lines and "... 904 more routes
          // not shown".
          if (lines == kMaxRouteLines) {
            ++omitted;
            return {};
          }
          const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(msg));
          // The kernel sends no RTA_DST for a default route, so this text stands unless the
          // attribute arrives.
          std::string dst = "default";
          std::string via, dev;
          // The header field has 8 bits; table numbers above 255 come in RTA_TABLE, which replaces
          // this value below.
          uint32_t table_id = rtm->rtm_table;
          // -1 marks a route without RTA_PRIORITY; 64 bits keep it apart from the unsigned 32-bit
          // metrics.
          int64_t metric = -1;
          ForEachAttr(msg, sizeof(rtmsg), [&](const nlattr* attr) {
            switch (mnl_attr_get_type(attr)) {
              case RTA_DST:
                if (mnl_attr_get_payload_len(attr) == 4) {
                  dst = Sprintf("%s/%d", Address(AF_INET, mnl_attr_get_payload(attr)), rtm->rtm_dst_len);
                }
                break;
              case RTA_GATEWAY:
                if (mnl_attr_get_payload_len(attr) == 4) via = Address(AF_INET, mnl_attr_get_payload(attr));
                break;
              case RTA_OIF: {
                const int index = static_cast<int>(mnl_attr_get_u32(attr));
                auto it = names->find(index);
                // A link missing from the earlier dump, such as one created since, is shown by its
                // number.
                dev = it != names->end() ? it->second : std::to_string(index);
                break;
              }
              case RTA_TABLE:
                table_id = mnl_attr_get_u32(attr);
                break;
              case RTA_PRIORITY:
                metric = mnl_attr_get_u32(attr);
                break;
              default:
                break;
            }
          });
          std::string line = dst;
          if (!via.empty()) line += " via " + via;
          if (!dev.empty()) line += " dev " + dev;
          line += Sprintf(" table %d proto %d", table_id, rtm->rtm_protocol);
          if (metric >= 0) line += Sprintf(" metric %d", metric);
          table += line + "\n";
          ++lines;
          return {};
        });
    if (err) return Errorf("list routes: %w", err);
    if (omitted > 0) table += Sprintf("... %d more routes not shown\n", omitted);
    return table;
  }
};

}  // namespace

std::shared_ptr<AdapterRecoveryOps> NewSystemAdapterRecoveryOps() { return std::make_shared<NetlinkRecoveryOps>(); }

}  // namespace velora
