// Feeds arbitrary bytes to the LAN-pair request parser as the gateway reads it.
#include <cstddef>
#include <cstdint>

#include "internal/lanpair/target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  velora::Result<size_t> length = velora::lanpair::RequestLength(bytes.first(size < 2 ? size : 2));
  if (length.ok() && *length <= size) {
    velora::Result<velora::lanpair::Target> target = velora::lanpair::ParseTarget(bytes.first(*length));
    // What parses encodes back to the same bytes.
    if (target.ok()) {
      velora::Result<std::vector<uint8_t>> again = velora::lanpair::EncodeTarget(*target);
      if (!again.ok() || !std::equal(again->begin(), again->end(), data)) __builtin_trap();
    }
  }
  (void)velora::lanpair::ParseTarget(bytes);
  return 0;
}
