// Feeds arbitrary bytes, as packets bound for the tunnel, to the reset window of a
// stopped paired gateway.
#include <cstddef>
#include <cstdint>

#include "desktop/managed/lanpair/reset_window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velora::LANPairTcpHeader tcp;
  (void)velora::ParseLANPairTcp(std::span<const uint8_t>(data, size), &tcp);
  velora::pairedLANGatewayResets window({{"10.8.0.2", 5000}, {"fd00::2", 5000}},
                                        {{"10.8.0.1", 40001}, {"fd00::1", 40001}});
  (void)window.write(std::span<const uint8_t>(data, size), [](std::span<const uint8_t>) { return velora::Error(); });
  return 0;
}
