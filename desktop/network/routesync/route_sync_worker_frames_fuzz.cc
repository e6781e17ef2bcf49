// The route worker's response decoder over arbitrary lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/network/routesync/route_sync_worker_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)velora::routeSyncWorkerDecodeFrame(std::string_view(reinterpret_cast<const char*>(data), size), 1);
  return 0;
}
