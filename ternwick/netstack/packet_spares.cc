/*
 * Keeps emptied packet buffers under one lock and counts their capacity in and out, so the count
 * matches what is held.
 */
#include "ternwick/netstack/packet_spares.h"

namespace velora::netstack {

void PacketSpares::Return(std::vector<Packet>& done) {
  {
    std::lock_guard lock(mu_);
    for (Packet& p : done) {
      // Skips rather than stops: with a limit of 250, capacities 100, 100, 100 and 40 lose only
      // the third.
      if (p.capacity() == 0 || bytes_ + p.capacity() > limit_) continue;
      p.clear();
      bytes_ += p.capacity();
      kept_.push_back(std::move(p));
    }
  }
  done.clear();
}

void PacketSpares::Take(std::vector<Packet>& out, size_t max) {
  std::lock_guard lock(mu_);
  for (; max > 0 && !kept_.empty(); --max) {
    bytes_ -= kept_.back().capacity();
    out.push_back(std::move(kept_.back()));
    kept_.pop_back();
  }
}

size_t PacketSpares::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace velora::netstack
