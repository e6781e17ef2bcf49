// Cutting one large offloaded TCP packet (what a TUN read gives during a bulk transfer)
// into MTU-sized packets: the copy and the TCP checksum of every segment.
#include <benchmark/benchmark.h>

#include <vector>

#include "desktop/network/tun/tcp_offload.h"

namespace {

using velora::OffloadedPacket;
using velora::OffloadHeader;

void BM_SegmentLargePacket(benchmark::State& state) {
  constexpr size_t kIp = 20, kTcp = 32, kMss = 1348;
  std::vector<uint8_t> packet(kIp + kTcp + static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7);
  packet[0] = 0x45;
  packet[2] = static_cast<uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<uint8_t>(packet.size());
  packet[6] = 0x40;
  packet[9] = 6;
  packet[kIp + 12] = (kTcp / 4) << 4;
  packet[kIp + 13] = 0x10;
  OffloadHeader header;
  header.flags = OffloadHeader::kNeedsChecksum;
  header.gso_type = OffloadHeader::kGsoTcp4;
  header.hdr_len = kIp + kTcp;
  header.gso_size = kMss;
  header.csum_start = kIp;
  header.csum_offset = 16;
  OffloadedPacket big;
  if (big.Load(header, packet)) {
    state.SkipWithError("packet refused");
    return;
  }
  std::vector<uint8_t> out(2048);
  for (auto _ : state) {
    for (size_t i = 0; i < big.Count(); ++i) benchmark::DoNotOptimize(big.Segment(i, out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SegmentLargePacket)->Arg(1348)->Arg(64000);

}  // namespace

BENCHMARK_MAIN();
