// Any bytes as a resolver's write: the filter either refuses them or lets through a
// message that passes the filter again unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ternwick/physical/classic_dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velora::ternwick::physical;
  const std::span<const uint8_t> in(data, size);
  auto once = classicDNSQuery(in);
  if (once.ok()) {
    auto twice = classicDNSQuery(*once);
    if (!twice.ok() || *twice != *once) std::abort();
  }
  (void)classicDNSWireBytes(in, true);
  (void)classicDNSWireBytes(in, false);
  return 0;
}
