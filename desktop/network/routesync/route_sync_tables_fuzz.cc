// The readers of OS route output (ip JSON, policy rules, netstat, route get) over
// arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/network/routesync/route_sync_darwin_tables.h"
#include "desktop/network/routesync/route_sync_linux_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)velora::parseRouteSyncLinuxFamily(text, "-4");
  (void)velora::parseRouteSyncLinuxFamily(text, "-6");
  (void)velora::validateRouteSyncLinuxFamilyRules(text, true);
  (void)velora::parseRouteSyncDarwinRoutes(text);
  (void)velora::parseRouteSyncDarwinExact(text, "10.9.0.0/24");
  return 0;
}
