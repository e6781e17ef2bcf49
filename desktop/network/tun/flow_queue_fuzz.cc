// Feeds the relay's flow queue arbitrary packets (as any program on the machine may send
// through the adapter) with takes in between: every packet is either sent once, dropped or
// still queued, and what the queue holds never passes its bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "desktop/network/tun/flow_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kSlots = 16;
  constexpr size_t kSlotSize = 96;
  if (size < 1) return 0;
  velora::FlowQueue queue(kSlots, kSlotSize, 1 + data[0] % (3 * kSlotSize));
  std::span<const uint8_t> rest(data + 1, size - 1);
  uint64_t committed = 0;
  uint64_t taken = 0;
  std::vector<std::span<uint8_t>> room(kSlots);
  std::vector<std::span<const uint8_t>> out(kSlots);
  while (!rest.empty()) {
    const uint8_t op = rest[0];
    rest = rest.subspan(1);
    if (op < 0x40) {  // take some, then release them
      const size_t n = queue.Take(std::span(out).first(1 + op % kSlots));
      for (size_t i = 0; i < n; ++i) {
        if (out[i].empty() || out[i].size() > kSlotSize) std::abort();
      }
      taken += n;
      queue.Release();
      continue;
    }
    // Queue one packet of the next 1..kSlotSize bytes.
    const size_t length = std::min(rest.size(), 1 + static_cast<size_t>(op) % kSlotSize);
    const std::span<const uint8_t> packet = rest.first(length);
    rest = rest.subspan(length);
    // A room of up to four, as a read reserves it, of which only the first is read into
    // (the rest stays queued); now and then a rejected packet overwrites the second first.
    const size_t want = 1 + (op >> 2) % 4;
    if (queue.Reserve(want, room) != want) std::abort();
    if (want > 1 && (op & 1)) {
      std::fill(room[1].begin(), room[1].end(), uint8_t{0});
      queue.Discard(1);
    }
    std::copy(packet.begin(), packet.end(), room[0].begin());
    queue.Commit(0, packet.size(), velora::FlowQueue::FlowHash(packet));
    queue.EndReserve();
    ++committed;
    if (queue.bytes() > queue.capacity_bytes() || queue.packets() > kSlots) std::abort();
  }
  const size_t left = queue.Take(out);
  queue.Release();
  taken += left;
  if (committed != taken + queue.dropped() + queue.packets()) std::abort();
  return 0;
}
