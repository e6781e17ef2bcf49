// The Windows health snapshot reader on arbitrary script output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/network/gateway/gateway_windows_health.h"
#include "desktop/network/gateway/gateway_windows_test_util.h"

// Passes each input as script output to the health check, against one constant journal built on
// the first call, so runs do not affect each other. The returned Error is ignored, since rejecting
// input is normal.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const velora::gatewayState journal = [] {
    velora::gatewayState s = velora::gatewaytest::WindowsState();
    s.routes["10.8.0.0/24"] = velora::kGatewayRouteCreated;
    return s;
  }();
  (void)velora::validateWindowsGatewayHealthSnapshot(journal, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
