// Route and interface changes from the IP Helper notifications.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <mutex>

#include "desktop/tunnel/session/route_change_watch.h"

namespace velora {
namespace {

class IpHelperRouteChangeWatch : public RouteChangeWatch {
 public:
  explicit IpHelperRouteChangeWatch(std::function<void()> on_change) : on_change_(std::move(on_change)) {}
  // A handle is still null if its registration failed or was not reached, so this also cleans up
  // after a Register that got only halfway.
  ~IpHelperRouteChangeWatch() override {
    // CancelMibChangeNotify2 waits for callbacks in progress.
    if (route_) CancelMibChangeNotify2(route_);
    if (iface_) CancelMibChangeNotify2(iface_);
  }

  Error Register() {
    // AF_UNSPEC covers IPv4 and IPv6 with one registration, and FALSE asks for no initial
    // notification, so the owner hears of real changes only.
    DWORD rc = NotifyRouteChange2(AF_UNSPEC, &OnRoute, this, FALSE, &route_);
    if (rc != NO_ERROR) return Error::New("NotifyRouteChange2 failed: " + std::to_string(rc));
    rc = NotifyIpInterfaceChange(AF_UNSPEC, &OnInterface, this, FALSE, &iface_);
    if (rc != NO_ERROR) return Error::New("NotifyIpInterfaceChange failed: " + std::to_string(rc));
    return Error();
  }

 private:
  static VOID NETIOAPI_API_ OnRoute(PVOID self, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
    static_cast<IpHelperRouteChangeWatch*>(self)->on_change_();
  }
  static VOID NETIOAPI_API_ OnInterface(PVOID self, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<IpHelperRouteChangeWatch*>(self)->on_change_();
  }

  std::function<void()> on_change_;
  HANDLE route_ = nullptr;
  HANDLE iface_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<RouteChangeWatch>> StartRouteChangeWatch(std::function<void()> on_change) {
  // The object is on the heap before it registers because its address is the callbacks' context;
  // moving the unique_ptr on return leaves that address valid. If Register fails, leaving this
  // function destroys the watch and cancels whatever was registered.
  auto watch = std::make_unique<IpHelperRouteChangeWatch>(std::move(on_change));
  if (Error err = watch->Register()) return err;
  return std::unique_ptr<RouteChangeWatch>(std::move(watch));
}

}  // namespace velora
