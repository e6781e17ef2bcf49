// SenderCounts: how many queries each sender (address and port) holds in the proxy's
// worker slots, so that one client cannot take every worker while the others wait.
//
// A fixed open-addressing table sized once for the slots: at most one entry per held
// slot, so it never fills and never allocates after construction. Not thread-safe: the
// workers' lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "desktop/dns/local_addresses.h"

namespace velora {

struct SenderKey {
  AddressKey address{};
  uint16_t port = 0;
  friend bool operator==(const SenderKey&, const SenderKey&) = default;
};

class SenderCounts {
 public:
  // `slots`: the most entries that can be held at once.
  explicit SenderCounts(size_t slots);

  // Counts one more query of `sender` unless it already holds `limit`.
  bool TryAdd(const SenderKey& sender, size_t limit);
  // Forgets one query of `sender` (counted before by TryAdd).
  void Remove(const SenderKey& sender);
  size_t Held(const SenderKey& sender) const;

 private:
  struct Entry {
    SenderKey key;
    uint32_t count = 0;  // 0: the entry is free
  };
  size_t Home(const SenderKey& key) const;
  size_t Find(const SenderKey& key) const;  // the entry, or the free one where it would go

  std::vector<Entry> entries_;
  size_t mask_;
};

}  // namespace velora
