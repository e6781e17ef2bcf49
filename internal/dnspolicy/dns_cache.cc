/*
 * Keeps DNS responses in hash shards, with a lifetime for each entry and limits on entry count and
 * bytes. Lookups take only a shard's lock, while Put, Flush and SetByteLimit also hold evictMu_,
 * which guards the two heaps and is taken before any shard lock. Removing an entry leaves its heap
 * records behind; they are recognised later because no live entry carries their seq. The byte and
 * entry totals are atomics, changed along with the shard maps.
 */
#include "internal/dnspolicy/dns_cache.h"
#include "internal/runtime/shared_mutex.h"

#include <algorithm>
#include <queue>

namespace velora::dnspolicy {

// One stored entry. Everything but `hits` is fixed once stored; `seq` tells a heap
// record whether it still describes the entry under its key.
struct DnsCache::Node {
  SharedResponse response;
  Clock::time_point expireAt;
  Clock::time_point insertAt;
  bool isNeg = false;
  std::string group;
  uint64_t seq = 0;
  // Kept with the entry so that removal subtracts exactly what storing added.
  int64_t cost = 0;
  // Atomic because Get raises it while holding the shard lock only in shared mode.
  std::atomic<uint64_t> hits{0};
};

// The alignment keeps shards on separate 64-byte blocks, so threads working on different shards do
// not contend for one cache line. mu guards items; the counters are atomics and are also changed
// without it.
struct alignas(64) DnsCache::Shard {
  mutable SharedMutex mu;
  std::unordered_map<std::string, std::shared_ptr<Node>> items;
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> evictions{0};
};

// A heap record: the key and the node it was pushed for, with the ordering values at
// push time. Hit counts only grow, so a recorded count is a lower bound of the live one.
struct DnsCache::HeapRecord {
  Clock::time_point at;  // expiry (expiry heap) or insertion (use heap)
  uint64_t hits = 0;
  uint64_t seq = 0;
  std::string key;
};

// Two lazy min-heaps over all entries: by expiry, and by (hits, insertion). Records of
// replaced or removed entries stay until they surface or a compaction drops them.
struct DnsCache::Heaps {
  // std::priority_queue puts the greatest element on top, so the comparison is reversed to bring
  // up the earliest expiry.
  struct EarlierExpiry {
    bool operator()(const HeapRecord& a, const HeapRecord& b) const {
      return a.at != b.at ? a.at > b.at : a.seq > b.seq;
    }
  };

  struct FewerHits {
    bool operator()(const HeapRecord& a, const HeapRecord& b) const {
      if (a.hits != b.hits) return a.hits > b.hits;
      if (a.at != b.at) return a.at > b.at;
      return a.seq > b.seq;
    }
  };

  std::priority_queue<HeapRecord, std::vector<HeapRecord>, EarlierExpiry> byExpiry;
  std::priority_queue<HeapRecord, std::vector<HeapRecord>, FewerHits> byUse;
};

// Type 1 and class 1 for example.com give "example.com|1|1". The name goes in as given, so
// spellings that differ in case are separate entries.
std::string CacheKey(std::string_view name, uint16_t qtype, uint16_t qclass) {
  std::string key(name);
  key += '|';
  key += std::to_string(qtype);
  key += '|';
  key += std::to_string(qclass);
  return key;
}

// An empty clock function falls back to Clock::now, and a limit below 1 to 4096 entries.
DnsCache::DnsCache(int64_t maxEntries, NowFn now)
    : now_(now ? std::move(now) : NowFn([] { return Clock::now(); })),
      maxSize_(maxEntries < 1 ? 4096 : maxEntries),
      heaps_(std::make_unique<Heaps>()),
      shards_(std::make_unique<std::array<Shard, kShards>>()) {}

// Defined here because destroying the heaps and shards needs their complete types.
DnsCache::~DnsCache() = default;

std::shared_ptr<DnsCache> NewDnsCache(int64_t maxEntries) { return std::make_shared<DnsCache>(maxEntries); }

DnsCache::Shard& DnsCache::shardOf(std::string_view key) const {
  return (*shards_)[std::hash<std::string_view>{}(key) % kShards];
}

std::optional<DnsCacheEntry> DnsCache::Get(const std::string& key, bool countMiss) {
  const Clock::time_point now = now_();
  Shard& shard = shardOf(key);
  // 0 means that no expired entry was found, so a stored entry's seq must not be 0.
  uint64_t expiredSeq = 0;
  {
    std::shared_lock lock(shard.mu);
    auto it = shard.items.find(key);
    if (it != shard.items.end()) {
      const Node& node = *it->second;
      // An entry is still served at the exact instant it expires; sweepExpiredLocked likewise
      // removes only what lies before now.
      if (now <= node.expireAt) {
        const uint64_t hits = it->second->hits.fetch_add(1, std::memory_order_relaxed) + 1;
        shard.hits.fetch_add(1, std::memory_order_relaxed);
        return DnsCacheEntry{node.response, node.expireAt, node.insertAt, hits, node.isNeg, node.group};
      }
      expiredSeq = node.seq;
    }
  }
  // Removal needs the exclusive lock, so the shared one is released first. Another thread may
  // store a fresh entry in between, and the seq check keeps that one.
  if (expiredSeq != 0) removeIfCurrent(key, expiredSeq, true);
  if (countMiss) shard.misses.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

// Takes the shard lock itself, so the caller must not hold it. Returns false when the key is gone
// or now belongs to a newer entry.
bool DnsCache::removeIfCurrent(const std::string& key, uint64_t seq, bool countEviction) {
  Shard& shard = shardOf(key);
  std::unique_lock lock(shard.mu);
  auto it = shard.items.find(key);
  if (it == shard.items.end() || it->second->seq != seq) return false;
  usedBytes_.fetch_sub(it->second->cost, std::memory_order_relaxed);
  count_.fetch_sub(1, std::memory_order_relaxed);
  shard.items.erase(it);
  if (countEviction) shard.evictions.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void DnsCache::Put(const std::string& key, std::span<const uint8_t> response, uint32_t ttlSeconds,
                   bool negative, std::string group) {
  // Negative answers use negTTL_ and ignore ttlSeconds; others have their TTL clamped between
  // minTTL_ and maxTTL_.
  Clock::duration lifetime = negTTL_;
  if (!negative) {
    lifetime = std::clamp<Clock::duration>(std::chrono::seconds(ttlSeconds), minTTL_, maxTTL_);
  }
  const Clock::time_point now = now_();
  auto node = std::make_shared<Node>();
  node->response = std::make_shared<const std::vector<uint8_t>>(response.begin(), response.end());
  node->expireAt = now + lifetime;
  node->insertAt = now;
  node->isNeg = negative;
  node->group = std::move(group);
  // A 15-byte key with a 100-byte response costs 15 + 100 + 256 = 371.
  node->cost = static_cast<int64_t>(key.size() + response.size() + 256);

  std::lock_guard evictLock(evictMu_);
  const int64_t budget = maxBytes_.load(std::memory_order_relaxed);
  // An entry larger than the whole budget is not stored, and one already under the key stays.
  if (budget > 0 && node->cost > budget) return;
  Shard& shard = shardOf(key);
  {
    std::unique_lock lock(shard.mu);
    // The old entry goes first, so its cost and count do not push out other entries. Until the new
    // one is inserted, readers miss on this key.
    if (auto it = shard.items.find(key); it != shard.items.end()) {
      usedBytes_.fetch_sub(it->second->cost, std::memory_order_relaxed);
      count_.fetch_sub(1, std::memory_order_relaxed);
      shard.items.erase(it);
    }
  }
  // With a budget of 1000 and a cost of 371, evicts until at most 629 bytes are in use or nothing
  // is left to evict.
  while (budget > 0 && usedBytes_.load(std::memory_order_relaxed) + node->cost > budget && evictLeastUsedLocked()) {
  }
  // Expired entries make room first; a live one is evicted only if the cache is still full.
  if (entryCount() >= maxSize_) {
    sweepExpiredLocked(now);
    if (entryCount() >= maxSize_) evictLeastUsedLocked();
  }
  // A fresh number for each store is what makes records of an earlier entry under the same key
  // stale.
  node->seq = nextSeq_.fetch_add(1, std::memory_order_relaxed);
  heaps_->byExpiry.push(HeapRecord{node->expireAt, 0, node->seq, key});
  heaps_->byUse.push(HeapRecord{node->insertAt, 0, node->seq, key});
  // Added before the entry becomes visible, so a concurrent removal cannot subtract a cost not yet
  // counted.
  usedBytes_.fetch_add(node->cost, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  {
    std::unique_lock lock(shard.mu);
    shard.items.insert_or_assign(key, std::move(node));
  }
  compactHeapsLocked();
}

void DnsCache::sweepExpiredLocked(Clock::time_point now) {
  auto& heap = heaps_->byExpiry;
  while (!heap.empty() && heap.top().at < now) {
    HeapRecord top = heap.top();
    heap.pop();
    // Does nothing for a stale record, so popping it is enough.
    removeIfCurrent(top.key, top.seq, true);
  }
}

// The live entry with the fewest hits, then the earliest insertion. A record whose count
// has grown since it was pushed goes back with the live count; each hit causes at most
// one such re-push, so the cost stays O(log n) amortised.
bool DnsCache::evictLeastUsedLocked() {
  auto& heap = heaps_->byUse;
  while (!heap.empty()) {
    HeapRecord top = heap.top();
    heap.pop();
    std::shared_ptr<Node> node;
    {
      Shard& shard = shardOf(top.key);
      std::shared_lock lock(shard.mu);
      auto it = shard.items.find(top.key);
      if (it != shard.items.end() && it->second->seq == top.seq) node = it->second;
    }
    if (!node) continue;  // replaced or removed since
    const uint64_t hits = node->hits.load(std::memory_order_relaxed);
    // A record pushed with 0 hits whose entry now has 3 goes back as 3, and the next candidate is
    // tried.
    if (hits != top.hits) {
      top.hits = hits;
      heap.push(std::move(top));
      continue;
    }
    // Fails if a lookup removed the entry as expired in the meantime; the loop then goes on.
    if (removeIfCurrent(top.key, top.seq, true)) return true;
  }
  return false;
}

// Rebuilds the heaps from the live entries once stale records outnumber them, which
// keeps their size within a constant factor of the entry count.
void DnsCache::compactHeapsLocked() {
  const size_t live = static_cast<size_t>(std::max<int64_t>(entryCount(), 0));
  // With 10 live entries a rebuild starts above 84 records; the constant 64 keeps a small cache
  // from rebuilding all the time.
  const size_t limit = 2 * live + 64;
  if (heaps_->byExpiry.size() <= limit && heaps_->byUse.size() <= limit) return;
  std::vector<HeapRecord> expiry, use;
  expiry.reserve(live);
  use.reserve(live);
  // The caller holds evictMu_, so no entry is added meanwhile. One removed after its shard was
  // read just leaves a stale record.
  for (Shard& shard : *shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& [key, node] : shard.items) {
      expiry.push_back(HeapRecord{node->expireAt, 0, node->seq, key});
      use.push_back(HeapRecord{node->insertAt, node->hits.load(std::memory_order_relaxed), node->seq, key});
    }
  }
  heaps_->byExpiry = decltype(heaps_->byExpiry)(Heaps::EarlierExpiry{}, std::move(expiry));
  heaps_->byUse = decltype(heaps_->byUse)(Heaps::FewerHits{}, std::move(use));
}

bool DnsCache::NeedsPrefetch(const std::string& key) const {
  std::shared_ptr<Node> node;
  {
    const Shard& shard = shardOf(key);
    std::shared_lock lock(shard.mu);
    auto it = shard.items.find(key);
    if (it == shard.items.end()) return false;
    node = it->second;
  }
  using std::chrono::nanoseconds;
  const int64_t remaining = std::chrono::duration_cast<nanoseconds>(node->expireAt - now_()).count();
  const int64_t lifetime = std::chrono::duration_cast<nanoseconds>(node->expireAt - node->insertAt).count();
  // True in the last fifth of the lifetime: an entry stored for 300 seconds qualifies with less
  // than 60 left. An expired one does not.
  return remaining > 0 && remaining < lifetime / 5;
}

void DnsCache::Flush() {
  std::lock_guard evictLock(evictMu_);
  for (Shard& shard : *shards_) {
    std::unique_lock lock(shard.mu);
    for (const auto& [key, node] : shard.items) {
      // Subtracts entry by entry instead of zeroing the totals, because a lookup may be removing
      // expired entries from another shard at the same time.
      usedBytes_.fetch_sub(node->cost, std::memory_order_relaxed);
      count_.fetch_sub(1, std::memory_order_relaxed);
    }
    shard.items.clear();
  }
  // Every record is stale by now, and evictMu_ has kept new ones out. The hit, miss and eviction
  // counters are kept.
  heaps_->byExpiry = {};
  heaps_->byUse = {};
}

DnsCacheStats DnsCache::Stats() const {
  DnsCacheStats s;
  // Shards are read one after another, so under load the sums are not a snapshot of a single
  // moment.
  for (const Shard& shard : *shards_) {
    std::shared_lock lock(shard.mu);
    s.entries += static_cast<int64_t>(shard.items.size());
    s.hits += shard.hits.load(std::memory_order_relaxed);
    s.misses += shard.misses.load(std::memory_order_relaxed);
    s.evictions += shard.evictions.load(std::memory_order_relaxed);
  }
  return s;
}

void DnsCache::SetByteLimit(int64_t bytes) {
  std::lock_guard evictLock(evictMu_);
  maxBytes_.store(bytes, std::memory_order_relaxed);
  // Zero or less turns the byte limit off, as Put applies a budget only when it is positive. A
  // lower positive limit takes effect at once through the evictions below.
  if (bytes <= 0) return;
  while (usedBytes_.load(std::memory_order_relaxed) > bytes && evictLeastUsedLocked()) {
  }
}

int64_t DnsCache::MemoryBytes() const { return usedBytes_.load(std::memory_order_relaxed); }

}  // namespace velora::dnspolicy
