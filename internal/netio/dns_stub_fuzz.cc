// Feeds arbitrary bytes to the fallback resolver's answer parser.
#include <cstddef>
#include <cstdint>

#include "internal/netio/dns_stub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t id = size >= 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : 0;
  (void)velora::ParseDnsAnswer(std::span<const uint8_t>(data, size), id);
  return 0;
}
