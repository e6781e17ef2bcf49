// The native route backend of this platform: every owned-route operation in process,
// with the batch and boot interfaces.
//
// Windows: `windowsNativeRouteBackend` on the IP Helper API (route rows with protocol
// network management, the active store, adapter GUIDs from the interface LUID).
// Linux: `linuxNetlinkRouteBackend` on rtnetlink (libmnl): rows of the main table only;
// routes it adds carry the route protocol kLinuxOwnedRouteProtocol and read back with
// `Protocol` "NetMgmt" (any other protocol reads back as its decimal number);
// `PolicyStore` is "ActiveStore"; `InterfaceGUID` is AdapterIdentityGUID of the
// interface index and name. Adds are create-exclusive; deletes name prefix, interface,
// gateway, metric and the own protocol, and "no such route" means already gone. The
// protocol mark makes it a `windowsOwnedRouteTaggedBackend` too.
//
// The backend keeps no route state and may be used from several threads at once (the
// delete-batch runner uses 8). On Linux its netlink sockets belong to the network
// namespace of the thread that created the backend.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "desktop/network/routes/route_backend.h"
#include "internal/runtime/result.h"

namespace velora {

// The route protocol number that marks routes added by this system on Linux.
inline constexpr uint8_t kLinuxOwnedRouteProtocol = 233;

struct NativeRouteBackendOptions {
  // Called on the deleting thread right before each native deletion (tests observe the
  // delete workers through it). Must be thread-safe.
  std::function<void(const windowsOwnedRoute&)> before_delete;
};

// The backend; it implements windowsOwnedRouteBackend, windowsOwnedRouteBatchBackend
// and windowsOwnedRouteBootBackend.
Result<std::unique_ptr<windowsOwnedRouteBackend>> NewNativeRouteBackend(NativeRouteBackendOptions options = {});

}  // namespace velora
