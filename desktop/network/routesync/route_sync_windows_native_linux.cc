/*
 * Gives platforms without the IP Helper API a listing that reports cancellation first and
 * otherwise fails.
 */
#include "desktop/network/routesync/route_sync_windows_native.h"

namespace velora {

Result<std::vector<routeSyncOSRoute>> nativeWindowsRouteSyncActiveRoutes(const Ctx& ctx) {
  if (Error err = ctx->Err()) return err;
  return Error::New("the native Windows route inventory exists on Windows only");
}

}  // namespace velora
