// The adapter backend on Linux, over rtnetlink (libmnl). Linux has no interface
// LUID or GUID: the LUID is the interface index and the GUID is the
// deterministic adapter identity of index and name. Linux also has no
// per-interface IPv4 metric, DHCP flag or IPv4 duplicate-address probes, so
// those read back as the values the configuration asks for (metric 1, no
// probes, DHCP off) and only the MTU is really set.
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "desktop/network/adapter/adapter_identity.h"
#include "desktop/network/netlink/netlink_attrs.h"
#include "desktop/network/netlink/rtnetlink_socket.h"
#include "desktop/network/tun/adapter_backend.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// Adapter changes are rare, so each conversation gets a fresh socket.
Error Talk(uint16_t type, uint16_t flags, const RtnetlinkSocket::Fill &fill, const RtnetlinkSocket::Each &each) {
  auto rtnl = RtnetlinkSocket::Open();
  if (!rtnl.ok()) return rtnl.error();
  if (Error err = (*rtnl)->Request(type, flags, fill, each)) return Errorf("rtnetlink: %w", err);
  return {};
}

// found stays false until a reply for the requested index arrives, which lets ReadLink tell a
// missing interface from one with no flags set.
struct LinkInfo {
  bool found = false;
  unsigned flags = 0;
  uint32_t mtu = 0;
};

// Asks for one link by index and fills info from inside the reply callback, so the result is only
// meaningful once Talk has returned. A conversation that succeeds but never names the index still
// becomes an error.
Result<LinkInfo> ReadLink(int index) {
  LinkInfo info;
  auto fill = [&](nlmsghdr *nlh) {
    auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = index;
  };
  Error err = Talk(RTM_GETLINK, 0, fill, [&](const nlmsghdr *reply) -> Error {
    if (reply->nlmsg_type != RTM_NEWLINK) return {};
    const auto *r = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(reply));
    if (r->ifi_index != index) return {};
    info.found = true;
    info.flags = r->ifi_flags;
    ForEachAttr(reply, sizeof(ifinfomsg), [&](const nlattr *attr) {
      if (mnl_attr_get_type(attr) == IFLA_MTU) info.mtu = mnl_attr_get_u32(attr);
    });
    return {};
  });
  if (!err.ok()) return err;
  if (!info.found) return Errorf("interface %d not found", index);
  return info;
}

// Sends one link change. change is the mask of flag bits the kernel may alter and flags holds
// their new values; with both zero the flags stay as they are. An mtu of 0 leaves the attribute
// out, so the administrative state and the MTU can each be set without disturbing the other.
Error ChangeLink(int index, unsigned change, unsigned flags, uint32_t mtu) {
  return Talk(
      RTM_NEWLINK, 0,
      [&](nlmsghdr *nlh) {
        auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
        ifi->ifi_family = AF_UNSPEC;
        ifi->ifi_index = index;
        ifi->ifi_change = change;
        ifi->ifi_flags = flags;
        if (mtu) mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
      },
      nullptr);
}

// An address together with its IFA_ADDRESS partner, for which windowsTunAddress has no field. The
// partner is needed to delete the row and to create it again unchanged.
struct AddrRow {
  windowsTunAddress address;
  std::array<uint8_t, 4> peer{};
};

// Dumps the IPv4 addresses and keeps those of one interface, filtering by index in the reply
// callback. An interface without addresses gives an empty list, not an error.
Result<std::vector<AddrRow>> ReadAddresses(int index) {
  std::vector<AddrRow> rows;
  auto rtnl = RtnetlinkSocket::Open();
  if (!rtnl.ok()) return rtnl.error();
  auto fill = [](nlmsghdr *nlh) {
    auto *ifa = static_cast<ifaddrmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_INET;
  };
  // The reset callback drops whatever was gathered so far, so a dump that has to start over does
  // not list an address twice.
  Error err = (*rtnl)->Dump(
      RTM_GETADDR, fill, [&] { rows.clear(); },
      [&](const nlmsghdr *reply) -> Error {
        if (reply->nlmsg_type != RTM_NEWADDR) return {};
        const auto *r = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(reply));
        if (r->ifa_family != AF_INET || static_cast<int>(r->ifa_index) != index) return {};
        AddrRow row;
        bool have_local = false, have_address = false;
        std::array<uint8_t, 4> local{}, address{};
        // The header field holds only the low eight flag bits. When the kernel also sends
        // IFA_FLAGS, that 32-bit value replaces it below.
        uint32_t flags = r->ifa_flags;
        // Without an IFA_CACHEINFO attribute the lifetimes count as infinite.
        uint32_t valid = kInfiniteLifetime, preferred = kInfiniteLifetime;
        ForEachAttr(reply, sizeof(ifaddrmsg), [&](const nlattr *attr) {
          switch (mnl_attr_get_type(attr)) {
            case IFA_LOCAL:
              if (mnl_attr_get_payload_len(attr) == 4) {
                std::memcpy(local.data(), mnl_attr_get_payload(attr), 4);
                have_local = true;
              }
              break;
            case IFA_ADDRESS:
              if (mnl_attr_get_payload_len(attr) == 4) {
                std::memcpy(address.data(), mnl_attr_get_payload(attr), 4);
                have_address = true;
              }
              break;
            case IFA_FLAGS:
              flags = mnl_attr_get_u32(attr);
              break;
            case IFA_CACHEINFO:
              if (mnl_attr_get_payload_len(attr) >= sizeof(ifa_cacheinfo)) {
                const auto *ci = static_cast<const ifa_cacheinfo *>(mnl_attr_get_payload(attr));
                valid = ci->ifa_valid;
                preferred = ci->ifa_prefered;
              }
              break;
          }
        });
        row.address.IP = have_local ? local : address;
        row.peer = have_address ? address : row.address.IP;
        row.address.PrefixLength = r->ifa_prefixlen;
        row.address.SkipAsSource = false;
        // Only the tentative flag is translated: set gives 1, clear gives 4. State 4 is what ends
        // the duplicate-address wait during configuration.
        row.address.DadState = (flags & IFA_F_TENTATIVE) ? 1 : 4;
        // A permanent address is reported as manual with infinite lifetimes, the combination the
        // configuration step accepts as its own. Any other address gets origin 3 and its real
        // lifetimes, so it cannot pass for a manual one.
        bool manual = flags & IFA_F_PERMANENT;
        row.address.PrefixOrigin = manual ? 1 : 3;
        row.address.SuffixOrigin = manual ? 1 : 3;
        row.address.ValidLifetime = manual ? kInfiniteLifetime : valid;
        row.address.PreferredLifetime = manual ? kInfiniteLifetime : preferred;
        if (have_local || have_address) rows.push_back(row);
        return {};
      });
  if (!err.ok()) return Errorf("rtnetlink: %w", err);
  return rows;
}

// Builds the same message for adding and deleting. The kernel compares a deletion with the local
// address, the prefix and the partner, so the caller must pass the partner the live row really
// has.
Error ChangeAddress(uint16_t type, uint16_t flags, int index, const windowsTunAddress &a, std::array<uint8_t, 4> peer) {
  return Talk(
      type, flags,
      [&](nlmsghdr *nlh) {
        auto *ifa = static_cast<ifaddrmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
        ifa->ifa_family = AF_INET;
        ifa->ifa_prefixlen = a.PrefixLength;
        ifa->ifa_index = static_cast<uint32_t>(index);
        ifa->ifa_scope = RT_SCOPE_UNIVERSE;
        mnl_attr_put(nlh, IFA_LOCAL, 4, a.IP.data());
        mnl_attr_put(nlh, IFA_ADDRESS, 4, peer.data());
        // Lifetimes are sent only for a new address with at least one finite value: 3600 and 1800
        // seconds go out, two infinite ones do not. Without the attribute the kernel makes the
        // address permanent, which reads back as manual.
        if (type == RTM_NEWADDR && (a.ValidLifetime != kInfiniteLifetime || a.PreferredLifetime != kInfiniteLifetime)) {
          ifa_cacheinfo ci{};
          ci.ifa_valid = a.ValidLifetime;
          ci.ifa_prefered = a.PreferredLifetime;
          mnl_attr_put(nlh, IFA_CACHEINFO, sizeof ci, &ci);
        }
      },
      nullptr);
}

class LinuxTunBackend : public windowsTunNativeBackend {
 public:
  explicit LinuxTunBackend(std::array<uint8_t, 4> peer) : peer_(peer) {}

  // Looks the name up afresh on each call. Because the GUID is derived from index and name,
  // renaming the interface changes both Name and GUID, and an identity taken earlier no longer
  // matches.
  Result<windowsTunIdentity> Identity(int index) override {
    char name[IF_NAMESIZE] = {};
    if (index <= 0 || !if_indextoname(static_cast<unsigned>(index), name)) {
      return Errorf("interface %d: %s", index, std::strerror(errno));
    }
    windowsTunIdentity id;
    id.Index = index;
    id.LUID = static_cast<uint64_t>(index);
    id.Name = name;
    id.GUID = AdapterIdentityGUID(index, id.Name);
    return id;
  }

  // The constant false makes prepareWindowsTunStaticIPv4 return before it runs its command, so on
  // Linux the configuration goes straight to the native steps.
  Result<bool> DHCPEnabled(const windowsTunIdentity &id) override {
    if (Error e = checkWindowsTunIdentity(*this, id); !e.ok()) return e;
    return false;
  }

  Result<bool> AdminUp(const windowsTunIdentity &id) override {
    if (Error e = checkWindowsTunIdentity(*this, id); !e.ok()) return e;
    auto link = ReadLink(id.Index);
    if (!link.ok()) return Errorf("read Wintun administrative status: %w", link.error());
    return (link->flags & IFF_UP) != 0;
  }

  Error SetAdminUp(const windowsTunIdentity &id, bool up) override {
    if (Error e = checkWindowsTunIdentity(*this, id); !e.ok()) return e;
    // The mask names IFF_UP alone, so other interface flags survive, and the zero MTU leaves that
    // setting untouched.
    if (Error e = ChangeLink(id.Index, IFF_UP, up ? IFF_UP : 0, 0); !e.ok()) {
      return Errorf("set Wintun administrative status: %w", e);
    }
    return Error();
  }

  Result<windowsTunSettings> Settings(const windowsTunIdentity &id) override {
    if (Error e = checkWindowsTunIdentity(*this, id); !e.ok()) return e;
    auto link = ReadLink(id.Index);
    if (!link.ok()) return Errorf("read Wintun IPv4 interface: %w", link.error());
    // Metric 1, no probes and no automatic metric equal the configuration's target, so its
    // comparison of settings comes down to the MTU.
    return windowsTunSettings{link->mtu, 1, 0, false};
  }

  Error SetSettings(const windowsTunIdentity &id, const windowsTunSettings &settings) override {
    if (Error e = checkWindowsTunIdentity(*this, id); !e.ok()) return e;
    // Only the MTU is sent; the other settings fields have no effect here.
    if (Error e = ChangeLink(id.Index, 0, 0, settings.MTU); !e.ok()) {
      return Errorf("set Wintun IPv4 interface settings: %w", e);
    }
    return Error();
  }

  Result<std::vector<windowsTunAddress>> Addresses(const windowsTunIdentity &id) override {
    if (Error e = checkWindowsTunIdentity(*this, id); !e.ok()) return e;
    auto rows = ReadAddresses(id.Index);
    if (!rows.ok()) return Errorf("read Wintun IPv4 addresses: %w", rows.error());
    std::vector<windowsTunAddress> out;
    for (const auto &row : *rows) {
      // Remembers each partner for a later CreateAddress. Entries are not erased when an address
      // is deleted, so a rollback can still find them.
      peers_[row.address.IP] = row.peer;
      out.push_back(row.address);
    }
    return out;
  }

  Error CreateAddress(const windowsTunIdentity &id, const windowsTunAddress &address) override {
    if (Error e = checkWindowsTunIdentity(*this, id); !e.ok()) return e;
    // A re-created row gets back the partner it had; a new /32 gets the PPP
    // peer.
    auto known = peers_.find(address.IP);
    std::array<uint8_t, 4> peer = known != peers_.end()                                               ? known->second
                                  : (address.PrefixLength == 32 && peer_ != std::array<uint8_t, 4>{}) ? peer_
                                                                                                      : address.IP;
    // NLM_F_EXCL makes the kernel refuse an address that already exists instead of updating it.
    // Success therefore means this call made the row, and a rollback may delete it.
    if (Error e = ChangeAddress(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, id.Index, address, peer); !e.ok()) {
      return Errorf("create Wintun IPv4 address: %w", e);
    }
    return Error();
  }

  // Reads the live row again and deletes it only if it still looks like the one the caller saw,
  // using the live partner for the request.
  Error DeleteAddress(const windowsTunIdentity &id, const windowsTunAddress &address) override {
    if (Error e = checkWindowsTunIdentity(*this, id); !e.ok()) return e;
    auto rows = ReadAddresses(id.Index);
    if (!rows.ok()) return Errorf("read Wintun IPv4 address before deletion: %w", rows.error());
    const AddrRow *live = nullptr;
    for (const auto &row : *rows) {
      if (row.address.IP == address.IP) live = &row;
    }
    if (!live) return Errorf("read Wintun IPv4 address before deletion: %w", Error::New("address not found"));
    const windowsTunAddress &l = live->address;
    // Lifetimes and DAD state are left out of the comparison, because they can move on by
    // themselves between the caller's read and this one.
    if (l.PrefixLength != address.PrefixLength || l.SkipAsSource != address.SkipAsSource ||
        l.PrefixOrigin != address.PrefixOrigin || l.SuffixOrigin != address.SuffixOrigin) {
      return Error::New("refuse to delete changed Wintun IPv4 address");
    }
    // Saved before the deletion, since afterwards the kernel can no longer tell which partner the
    // address had.
    peers_[l.IP] = live->peer;
    if (Error e = ChangeAddress(RTM_DELADDR, 0, id.Index, l, live->peer); !e.ok()) {
      return Errorf("delete Wintun IPv4 address: %w", e);
    }
    return Error();
  }

 private:
  std::array<uint8_t, 4> peer_;
  // Partner by local address, filled by Addresses and DeleteAddress and consulted by
  // CreateAddress, so that a deleted row can be put back as it was.
  std::map<std::array<uint8_t, 4>, std::array<uint8_t, 4>> peers_;
};

}  // namespace

std::unique_ptr<windowsTunNativeBackend> PlatformTunBackend(std::array<uint8_t, 4> peer) {
  return std::make_unique<LinuxTunBackend>(peer);
}

}  // namespace velora
