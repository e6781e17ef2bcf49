// Decodes arbitrary bytes as a gateway journal and re-encodes what it accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/network/gateway/gateway_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = velora::decodeGatewayState(std::string_view(reinterpret_cast<const char*>(data), size));
  if (state.ok()) (void)velora::encodeGatewayState(*state);
  return 0;
}
