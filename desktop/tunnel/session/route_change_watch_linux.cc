// Route and link changes from the rtnetlink multicast groups.
#include <linux/rtnetlink.h>

#include <atomic>
#include <thread>

#include "desktop/network/netlink/rtnetlink_subscription.h"
#include "desktop/tunnel/session/route_change_watch.h"

namespace velora {
namespace {

class NetlinkRouteChangeWatch : public RouteChangeWatch {
 public:
  NetlinkRouteChangeWatch(std::unique_ptr<RtnetlinkSubscription> sub, std::function<void()> on_change)
      : sub_(std::move(sub)), on_change_(std::move(on_change)) {
    // Started in the body, not the initialiser list, so the subscription, callback and stop flag
    // that Run reads are all initialised before the thread exists.
    thread_ = std::thread([this] { Run(); });
  }
  ~NetlinkRouteChangeWatch() override {
    // The flag goes up before the wake, so a loop released from Wait finds it set and leaves. The
    // join then ensures that no callback outlives the object.
    stop_ = true;
    sub_->Wake();
    thread_.join();
  }

 private:
  void Run() {
    while (!stop_) {
      Result<size_t> read = sub_->Wait();
      // A broken subscription leaves the owner with its timed checks.
      if (!read.ok()) return;
      // An empty read makes no call, and the second look at the flag drops a batch that arrived
      // while the destructor was stopping the loop.
      if (*read > 0 && !stop_) on_change_();
    }
  }

  std::unique_ptr<RtnetlinkSubscription> sub_;
  std::function<void()> on_change_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<RouteChangeWatch>> StartRouteChangeWatch(std::function<void()> on_change) {
  Result<std::unique_ptr<RtnetlinkSubscription>> sub =
      RtnetlinkSubscription::Open(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
  if (!sub.ok()) return sub.error();
  return std::unique_ptr<RouteChangeWatch>(new NetlinkRouteChangeWatch(std::move(*sub), std::move(on_change)));
}

}  // namespace velora
