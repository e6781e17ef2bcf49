// DnsCache: whole DNS response messages of the policy engine, keyed by question name,
// type and class.
//
// Lifetimes are short and bounded (positive answers 30 to 60 s whatever their TTL,
// negative answers 60 s). The cache is bounded by an entry count and optionally by a
// byte budget; making room drops expired entries first, then the least-used entry (the
// fewest hits, then the earliest insertion). NeedsPrefetch tells the engine when an entry
// is in the last fifth of its life.
//
// Thread-safe. Hits do not serialise: the map is split into shards, each with its own
// reader/writer lock and counters, and an entry's hit count is atomic, so Get takes only
// its shard's lock for reading. Put, Flush and SetByteLimit also take one cache-wide
// mutex (always before any shard lock) that guards the two eviction heaps. A caller
// holding its own policy lock may call Flush (the policy lock is always taken first).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/runtime/context.h"

namespace velora::dnspolicy {

// Stored responses are immutable and shared with readers.
using SharedResponse = std::shared_ptr<const std::vector<uint8_t>>;

struct DnsCacheEntry {
  SharedResponse Response;  // never changed: copy before writing a transaction ID
  Clock::time_point ExpireAt;
  Clock::time_point InsertAt;
  uint64_t HitCount = 0;
  bool IsNeg = false;
  std::string GeoGroup;  // the group that answered
};

struct DnsCacheStats {
  int64_t entries = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t evictions = 0;
};

// "name|type|class", e.g. "example.com.|1|1". The caller lower-cases the name.
std::string CacheKey(std::string_view name, uint16_t qtype, uint16_t qclass);

class DnsCache {
 public:
  using NowFn = std::function<Clock::time_point()>;

  // `maxEntries` below 1 becomes 4096. `now` is the clock (tests pass a fake one).
  explicit DnsCache(int64_t maxEntries, NowFn now = nullptr);
  ~DnsCache();
  DnsCache(const DnsCache&) = delete;
  DnsCache& operator=(const DnsCache&) = delete;

  // A copy of the entry record when the key is present and not expired.
  // `countMiss` false for a look that a counted one follows on a miss (the proxy's
  // fast path before the engine's own lookup), so each uncached query is one miss.
  std::optional<DnsCacheEntry> Get(const std::string& key, bool countMiss = true);
  // Stores a copy of `response`; `ttlSeconds` is clamped to 30..60 s, negative answers
  // live 60 s.
  void Put(const std::string& key, std::span<const uint8_t> response, uint32_t ttlSeconds, bool negative,
           std::string group);
  bool NeedsPrefetch(const std::string& key) const;
  void Flush();
  DnsCacheStats Stats() const;
  // A budget above 0 evicts least-used entries until the stored cost fits it.
  void SetByteLimit(int64_t bytes);
  int64_t MemoryBytes() const;

 private:
  struct Node;
  struct Shard;
  struct HeapRecord;
  struct Heaps;
  static constexpr size_t kShards = 16;

  Shard& shardOf(std::string_view key) const;
  // Removes `key` when it still holds the node with `seq`; true when it did.
  bool removeIfCurrent(const std::string& key, uint64_t seq, bool countEviction);
  // Under evictMu_: drops every entry expired before `now`; then the least-used one.
  void sweepExpiredLocked(Clock::time_point now);
  bool evictLeastUsedLocked();
  void compactHeapsLocked();
  int64_t entryCount() const { return count_.load(std::memory_order_relaxed); }

  NowFn now_;
  const int64_t maxSize_;
  std::atomic<int64_t> maxBytes_{0};
  std::atomic<int64_t> usedBytes_{0};
  std::atomic<int64_t> count_{0};
  std::atomic<uint64_t> nextSeq_{1};
  std::mutex evictMu_;  // Put, Flush, SetByteLimit; before any shard lock
  std::unique_ptr<Heaps> heaps_;
  std::unique_ptr<std::array<Shard, kShards>> shards_;
  const Clock::duration minTTL_ = std::chrono::seconds(30);
  const Clock::duration maxTTL_ = std::chrono::seconds(60);
  const Clock::duration negTTL_ = std::chrono::seconds(60);
};

std::shared_ptr<DnsCache> NewDnsCache(int64_t maxEntries);

}  // namespace velora::dnspolicy
