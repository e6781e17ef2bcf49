#include "desktop/dns/sender_counts.h"

namespace velora {

SenderCounts::SenderCounts(size_t slots) {
  size_t size = 2;
  while (size < slots * 2) size *= 2;  // at most half full: probes stay short
  entries_.resize(size);
  mask_ = size - 1;
}

size_t SenderCounts::Home(const SenderKey& key) const {
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the address and the port
  for (uint8_t b : key.address) h = (h ^ b) * 1099511628211ull;
  h = (h ^ (key.port & 0xff)) * 1099511628211ull;
  h = (h ^ (key.port >> 8)) * 1099511628211ull;
  return static_cast<size_t>(h) & mask_;
}

size_t SenderCounts::Find(const SenderKey& key) const {
  size_t at = Home(key);
  while (entries_[at].count != 0 && !(entries_[at].key == key)) at = (at + 1) & mask_;
  return at;
}

bool SenderCounts::TryAdd(const SenderKey& sender, size_t limit) {
  Entry& e = entries_[Find(sender)];
  if (e.count >= limit) return false;
  e.key = sender;
  ++e.count;
  return true;
}

size_t SenderCounts::Held(const SenderKey& sender) const { return entries_[Find(sender)].count; }

void SenderCounts::Remove(const SenderKey& sender) {
  size_t at = Find(sender);
  if (entries_[at].count == 0 || --entries_[at].count > 0) return;
  // Linear probing without tombstones: move later entries of the run back into the hole
  // when their home does not lie between the hole and them.
  for (size_t next = (at + 1) & mask_; entries_[next].count != 0; next = (next + 1) & mask_) {
    const size_t home = Home(entries_[next].key);
    const bool stays = at <= next ? (at < home && home <= next) : (at < home || home <= next);
    if (stays) continue;
    entries_[at] = entries_[next];
    entries_[next].count = 0;
    at = next;
  }
}

}  // namespace velora
