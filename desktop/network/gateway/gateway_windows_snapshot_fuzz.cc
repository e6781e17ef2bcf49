// The Windows forwarding snapshot and routed identity readers, and the identity record
// reader, on arbitrary script output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/network/gateway/gateway_windows_health.h"
#include "desktop/network/gateway/gateway_windows_state.h"
#include "desktop/network/gateway/gateway_windows_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  velora::gatewayState fresh = velora::gatewaytest::WindowsState();
  fresh.version = 1;
  fresh.windows_json.clear();
  velora::gatewayState recorded = fresh;
  (void)velora::adoptWindowsForwardingSnapshot(&fresh, text);
  // A journal whose record came from the input, read again.
  (void)velora::adoptWindowsForwardingSnapshot(&fresh, text);
  (void)velora::adoptWindowsRoutedIdentity(&recorded, text);
  (void)velora::validateWindowsGatewayState(recorded);
  (void)velora::windowsGatewayRouteState(recorded);
  return 0;
}
