// Feeds arbitrary bytes through the IP parser (strict and relaxed) and, when they parse
// as a fragment, through a reassembler with small limits; finished datagrams must parse.
#include <cstdint>
#include <cstdlib>

#include "ternwick/packetgateway/reassembler.h"

using namespace velora::packetgateway;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Limits l = [] {
    Limits x = kDefaultLimits;
    x.ReassemblyBytes = 64 << 10;
    x.FragmentGroups = 8;
    x.FragmentPieces = 16;
    return x;
  }();
  reassembler r(l);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The input is a sequence of packets, each prefixed by a 16-bit length.
  size_t i = 0;
  while (i + 2 <= size) {
    size_t n = (size_t(data[i]) << 8 | data[i + 1]);
    i += 2;
    if (n > size - i) n = size - i;
    Bytes pkt(data + i, n);
    i += n;
    (void)parseIPv6(pkt, true);
    auto p = parseIP(pkt);
    if (!p.ok()) continue;
    (void)transportChecksum(*p);
    if (!p->isFragment()) continue;
    auto res = r.add(now, *p);
    if (res.ok() && res->has_value()) {
      if (!parseIP(**res).ok()) std::abort();
    }
    now += std::chrono::seconds(1);
  }
  r.expire(now + std::chrono::hours(1));
  if (r.stats().used != 0) std::abort();
  return 0;
}
