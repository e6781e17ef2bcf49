// The strict route journal reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/network/routesync/route_sync_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  velora::Result<velora::routeSyncState> r = velora::decodeRouteSyncState("/state/routes/d.json", text);
  if (r.ok()) {
    // What the reader accepts, the writer must write back to an accepted journal.
    if (!velora::decodeRouteSyncState("/state/routes/d.json", velora::encodeRouteSyncState(*r)).ok()) __builtin_trap();
  }
  return 0;
}
