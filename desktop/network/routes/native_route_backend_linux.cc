// rtnetlink form of the native route backend.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "desktop/network/adapter/adapter_identity.h"
#include "desktop/network/netlink/netlink_attrs.h"
#include "desktop/network/netlink/route_message_attrs.h"
#include "desktop/network/netlink/rtnetlink_socket.h"
#include "desktop/network/routes/ipv4_text.h"
#include "desktop/network/routes/native_route_backend.h"
#include "desktop/network/routes/route_delete_batch.h"
#include "desktop/foundation/os/boot_id.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// One socket for each delete worker and one more, so a full delete batch still leaves a socket for
// a listing or an add.
constexpr int kSocketPoolSize = kParallelRouteDeleteWorkers + 1;

// Each operation borrows a socket from a fixed pool and holds it for a whole netlink conversation,
// so replies to different threads can't mix. Changes go through CheckRoute first and then
// RouteChange on the same socket; listings join a link dump with a route dump. The pool is the
// only state that changes after Open.
class linuxNetlinkRouteBackend final : public windowsOwnedRouteBackend,
                                       public windowsOwnedRouteBatchBackend,
                                       public windowsOwnedRouteBootBackend,
                                       public windowsOwnedRouteTaggedBackend {
 public:
  explicit linuxNetlinkRouteBackend(NativeRouteBackendOptions options) : options_(std::move(options)) {}

  // Must succeed before any other call: with an empty free list a Lease would wait forever.
  Error Open() {
    for (int i = 0; i < kSocketPoolSize; ++i) {
      auto s = RtnetlinkSocket::Open();
      if (!s.ok()) return Errorf("open route netlink socket: %w", s.error());
      // pool_ owns the sockets and free_ only points to them. The unique_ptr keeps each socket at
      // its address while the vector grows.
      pool_.push_back(std::move(*s));
      free_.push_back(pool_.back().get());
    }
    return {};
  }

  // A batch of one, so single adds get the same checks and error texts as batches. The background
  // context doesn't cut it short.
  Error Add(const windowsOwnedRoute &route) override { return AddBatch(Context::Background(), {route}).err; }

  Error Delete(const windowsOwnedRoute &route) override { return DeleteBatch(Context::Background(), {route}).err; }

  Result<std::vector<windowsOwnedRoute>> List() override {
    Lease lease(this);
    // Names are read before the routes, because each row needs its interface's name to form the
    // adapter identity.
    auto links = DumpLinks(*lease);
    if (!links.ok()) return links.error();
    std::vector<windowsOwnedRoute> rows;
    // The reset callback empties rows, so what a dump delivered before it was begun again isn't
    // counted twice.
    Error err = (*lease).Dump(
        RTM_GETROUTE, FillRouteHeader, [&] { rows.clear(); },
        [&](const nlmsghdr *nlh) { return ParseRoute(nlh, *links, &rows); });
    // A row the parser refused speaks for itself; the conversation's failures
    // get context.
    if (RtnetlinkErrorCode(err) != 0 || err.Is(kErrDumpInterrupted)) return Errorf("route inventory: %w", err);
    if (err) return err;
    return rows;
  }

  RouteBatchResult AddBatch(const Ctx &ctx, const std::vector<windowsOwnedRoute> &routes) override {
    RouteBatchResult result;
    // One lease serves the whole batch, since the routes are added one after another.
    Lease lease(this);
    for (const windowsOwnedRoute &route : routes) {
      // Checked before each route. Those already added stay in the kernel and in result.routes, so
      // the caller can take them back.
      if (Error err = ctx->Err()) {
        result.err = err;
        return result;
      }
      if (Error err = CheckRoute(*lease, route)) {
        result.err = err;
        return result;
      }
      // NLM_F_EXCL makes the kernel refuse a route that exists instead of changing it, so success
      // means that this call created the row.
      Error err = RouteChange(*lease, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route);
      if (err) {
        result.err = Errorf("create Windows route %s: %w", windowsOwnedRouteKey(route), err);
        return result;
      }
      result.routes.push_back(route);
    }
    return result;
  }

  RouteBatchResult DeleteBatch(const Ctx &ctx, const std::vector<windowsOwnedRoute> &routes) override {
    return runWindowsRouteDeleteBatch(ctx, routes, [&](const windowsOwnedRoute &route) -> Error {
      // Leased per route inside the callback, since the runner calls it on several threads, and
      // each needs a socket of its own.
      Lease lease(this);
      if (Error err = CheckRoute(*lease, route)) return err;
      // Waiting for a socket and checking the adapter take time, so the context is asked once more
      // just before the change.
      if (Error err = ctx->Err()) return err;
      if (options_.before_delete) options_.before_delete(route);
      Error err = RouteChange(*lease, RTM_DELROUTE, 0, route);
      // A missing interface doesn't end up here: CheckRoute has already failed for it, so only a
      // missing route counts as deleted.
      if (err.Is(kErrNoSuchRoute)) return {};  // already gone
      return err;
    });
  }

  Result<std::string> BootID(const Ctx &ctx) override { return currentBootID(ctx); }

  // Rows of kLinuxOwnedRouteProtocol come from this backend's exclusive adds.
  bool OwnedRowsTagged() const override { return true; }

 private:
  // Borrows one socket of the pool for the lifetime of the lease.
  class Lease {
   public:
    // Blocks until a socket is free. A thread that holds a lease must not take a second one, or
    // threads could wait for each other; that is why the helpers below receive the socket as a
    // parameter.
    explicit Lease(linuxNetlinkRouteBackend *owner) : owner_(owner) {
      std::unique_lock<std::mutex> lock(owner_->mu_);
      owner_->cv_.wait(lock, [&] { return !owner_->free_.empty(); });
      // Last in, first out: sequential calls keep using the same socket.
      socket_ = owner_->free_.back();
      owner_->free_.pop_back();
    }
    ~Lease() {
      std::lock_guard<std::mutex> lock(owner_->mu_);
      owner_->free_.push_back(socket_);
      // One socket came back, so waking one waiter is enough.
      owner_->cv_.notify_one();
    }
    RtnetlinkSocket &operator*() { return *socket_; }

   private:
    linuxNetlinkRouteBackend *owner_;
    RtnetlinkSocket *socket_;
  };

  inline static const Error kErrNoSuchRoute = Error::New("no such route");

  static void FillRouteHeader(nlmsghdr *nlh) {
    auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
  }

  static Error Checked(Error err) {
    // Gives the kernel's "no such process" code, its answer for a route that isn't there, a fixed
    // error that DeleteBatch can recognise.
    if (RtnetlinkErrorCode(err) == ESRCH) return kErrNoSuchRoute;
    return err;
  }

  Result<std::unordered_map<int, std::string>> DumpLinks(RtnetlinkSocket &s) {
    auto links = DumpLinkNames(s);
    if (!links.ok()) return Errorf("interface inventory: %w", links.error());
    return links;
  }

  // The adapter identity of `index` now, or an error when the interface is
  // gone.
  Result<std::string> InterfaceGUID(RtnetlinkSocket &s, int index) {
    std::string name;
    bool found = false;
    // Asks for this one index instead of reading a link dump, so that the name is the current one.
    Error err = s.Request(
        RTM_GETLINK, 0,
        [&](nlmsghdr *nlh) {
          auto *ifm = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
          ifm->ifi_family = AF_UNSPEC;
          ifm->ifi_index = index;
        },
        [&](const nlmsghdr *msg) -> Error {
          if (msg->nlmsg_type != RTM_NEWLINK) return {};
          ForEachAttr(msg, sizeof(ifinfomsg), [&](const nlattr *attr) {
            // The attribute is checked to be a terminated string before it is read as one.
            if (mnl_attr_get_type(attr) == IFLA_IFNAME && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) {
              name = mnl_attr_get_str(attr);
              found = true;
            }
          });
          return {};
        });
    if (err || !found) return Errorf("interface %d is unavailable: %w", index, err ? err : Error::New("not found"));
    // Index and name both enter the identity, so an index reused by an interface with another name
    // gives a different GUID.
    return AdapterIdentityGUID(index, name);
  }

  // The owned-route check and the adapter identity binding before any change.
  Error CheckRoute(RtnetlinkSocket &s, const windowsOwnedRoute &route) {
    // Validation comes first because RouteChange dereferences the parsed prefix and gateway
    // without testing them. It must not be called with a route that hasn't passed this check.
    if (Error err = route.validate()) return err;
    auto guid = InterfaceGUID(s, route.Spec.InterfaceIndex);
    if (!guid.ok()) return guid.error();
    // An interface index can be given to a new interface after the old one is gone; without this
    // comparison the change would hit the wrong adapter.
    if (*guid != route.InterfaceGUID) return Error::New("Windows route adapter identity changed");
    return {};
  }

  Error RouteChange(RtnetlinkSocket &s, uint16_t type, uint16_t flags, const windowsOwnedRoute &route) {
    const std::string prefix = *windowsRoutePrefix(route.Spec);
    const IPv4Bytes dst = *ParseIPv4Form(prefix.substr(0, prefix.find('/')));
    const int length = std::stoi(prefix.substr(prefix.find('/') + 1));
    const IPv4Bytes gw = *ParseIPv4Form(route.Spec.Gateway);
    const bool onLink = IPv4ToU32(gw) == 0;
    return Checked(s.Request(type, flags, [&](nlmsghdr *nlh) {
      auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
      rtm->rtm_family = AF_INET;
      rtm->rtm_dst_len = static_cast<unsigned char>(length);
      rtm->rtm_table = RT_TABLE_MAIN;
      // On an add this marks the row as owned. On a delete the kernel matches it, so a route of
      // the same prefix with another protocol is left alone.
      rtm->rtm_protocol = kLinuxOwnedRouteProtocol;
      rtm->rtm_type = RTN_UNICAST;
      if (type == RTM_NEWROUTE) {
        rtm->rtm_scope = onLink ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
      } else {
        rtm->rtm_scope = RT_SCOPE_NOWHERE;  // any scope
      }
      // The address bytes are already in network order and are copied as they are, whereas
      // interface and metric are numbers in host order.
      mnl_attr_put(nlh, RTA_DST, 4, dst.data());
      mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(route.Spec.InterfaceIndex));
      if (!onLink) mnl_attr_put(nlh, RTA_GATEWAY, 4, gw.data());
      mnl_attr_put_u32(nlh, RTA_PRIORITY, static_cast<uint32_t>(route.Spec.Metric));
    }));
  }

  // One main-table unicast route message → rows (one per next hop).
  static Error ParseRoute(const nlmsghdr *nlh, const std::unordered_map<int, std::string> &links,
                          std::vector<windowsOwnedRoute> *rows) {
    if (nlh->nlmsg_type != RTM_NEWROUTE) return {};
    const auto *rtm = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(nlh));
    if (rtm->rtm_family != AF_INET) return Error::New("Windows route address is not IPv4");
    const auto attrs = ReadRouteMessageAttrs<4>(nlh);
    // Other tables and route types are skipped before the checks below, so that an odd row among
    // them can't fail the whole listing.
    if (attrs.table != RT_TABLE_MAIN || rtm->rtm_type != RTN_UNICAST) return {};
    if (attrs.other_address_size) return Error::New("Windows route address is not IPv4");
    if (rtm->rtm_dst_len > 32) return Error::New("invalid native Windows route prefix");
    // Owned rows read back under the name that the journal's records use; a route of protocol 3
    // reads back as "3".
    const std::string protocol = rtm->rtm_protocol == kLinuxOwnedRouteProtocol ? std::string(kOwnedRouteProtocol)
                                                                               : std::to_string(rtm->rtm_protocol);
    const std::string target = Sprintf("%s/%d", FormatIPv4(attrs.dst), static_cast<int>(rtm->rtm_dst_len));

    auto addRow = [&](uint32_t index, const IPv4Bytes &hop) -> Error {
      auto spec =
          newWindowsRouteSpec(target, FormatIPv4(hop), static_cast<int>(index), static_cast<int>(attrs.priority));
      if (!spec.ok()) return spec.error();
      // A route without an output interface (a nexthop object) has no adapter
      // identity; it can never be an owned row, which needs a positive index.
      std::string guid;
      if (index != 0) {
        // The names come from the earlier link dump. An interface that is missing there fails the
        // listing, rather than giving a row without identity.
        auto link = links.find(static_cast<int>(index));
        if (link == links.end()) return Errorf("interface %d is unavailable", static_cast<int>(index));
        guid = AdapterIdentityGUID(static_cast<int>(index), link->second);
      }
      rows->push_back({*spec, guid, protocol, std::string(kOwnedRoutePolicyStore)});
      return {};
    };
    if (attrs.multipath == nullptr) return addRow(attrs.oif, attrs.gateway);
    // One row per next hop of a multipath route.
    const auto *payload = static_cast<const char *>(mnl_attr_get_payload(attrs.multipath));
    size_t remaining = mnl_attr_get_payload_len(attrs.multipath);
    while (remaining >= sizeof(rtnexthop)) {
      const auto *nh = reinterpret_cast<const rtnexthop *>(payload);
      // rtnh_len covers the hop's header and its attributes. A shorter value would never move the
      // loop on, and a longer one would read past the payload.
      if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > remaining) break;
      IPv4Bytes hop{};
      // A hop with a gateway has 16 bytes: 8 of header, then a 4-byte attribute header and the
      // 4-byte address, so 8 remain here.
      size_t attrRemaining = nh->rtnh_len - RTNH_LENGTH(0);
      const auto *a = reinterpret_cast<const rtattr *>(payload + RTNH_LENGTH(0));
      for (; RTA_OK(a, attrRemaining); a = RTA_NEXT(a, attrRemaining)) {
        if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == 4) std::memcpy(hop.data(), RTA_DATA(a), 4);
      }
      if (Error err = addRow(static_cast<uint32_t>(nh->rtnh_ifindex), hop)) return err;
      const size_t step = RTNH_ALIGN(nh->rtnh_len);
      // Aligning can carry the step past the end at the last hop; subtracting it would then wrap
      // the unsigned remaining.
      if (step >= remaining) break;
      payload += step;
      remaining -= step;
    }
    return {};
  }

  NativeRouteBackendOptions options_;
  // Guards free_; pool_ doesn't change once Open has returned.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<RtnetlinkSocket>> pool_;
  std::vector<RtnetlinkSocket *> free_;
};

}  // namespace

Result<std::unique_ptr<windowsOwnedRouteBackend>> NewNativeRouteBackend(NativeRouteBackendOptions options) {
  auto backend = std::make_unique<linuxNetlinkRouteBackend>(std::move(options));
  // The sockets open on the calling thread, before anyone else can see the backend. On failure the
  // partly filled pool is released with it.
  if (Error err = backend->Open()) return err;
  return std::unique_ptr<windowsOwnedRouteBackend>(std::move(backend));
}

}  // namespace velora
