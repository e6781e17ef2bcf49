#include "internal/dnspolicy/dns_cache.h"

#include <algorithm>
#include <mutex>

namespace velora::dnspolicy {

std::string CacheKey(std::string_view name, uint16_t qtype, uint16_t qclass) {
  std::string key(name);
  key += '|';
  key += std::to_string(qtype);
  key += '|';
  key += std::to_string(qclass);
  return key;
}

DnsCache::DnsCache(int64_t maxEntries, NowFn now)
    : now_(now ? std::move(now) : NowFn([] { return Clock::now(); })), maxSize_(maxEntries < 1 ? 4096 : maxEntries) {
  items_.reserve(static_cast<size_t>(std::min<int64_t>(maxSize_, 1 << 16)));
}

std::shared_ptr<DnsCache> NewDnsCache(int64_t maxEntries) { return std::make_shared<DnsCache>(maxEntries); }

std::optional<DnsCacheEntry> DnsCache::Get(const std::string& key) {
  const Clock::time_point now = now_();
  std::unique_lock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) {
    ++misses_;
    return std::nullopt;
  }
  if (now > it->second.ExpireAt) {
    removeLocked(it);
    ++evictions_;
    ++misses_;
    return std::nullopt;
  }
  ++it->second.HitCount;
  ++hits_;
  return it->second;
}

void DnsCache::Put(const std::string& key, std::span<const uint8_t> response, uint32_t ttlSeconds,
                   bool negative, std::string group) {
  Clock::duration lifetime = negTTL_;
  if (!negative) {
    lifetime = std::clamp<Clock::duration>(std::chrono::seconds(ttlSeconds), minTTL_, maxTTL_);
  }
  const Clock::time_point now = now_();
  DnsCacheEntry entry;
  entry.Response = std::make_shared<const std::vector<uint8_t>>(response.begin(), response.end());
  entry.ExpireAt = now + lifetime;
  entry.InsertAt = now;
  entry.IsNeg = negative;
  entry.GeoGroup = std::move(group);
  const int64_t cost = Cost(key, entry);

  std::unique_lock lock(mu_);
  if (maxBytes_ > 0 && cost > maxBytes_) return;
  if (auto it = items_.find(key); it != items_.end()) removeLocked(it);
  while (maxBytes_ > 0 && usedBytes_ + cost > maxBytes_ && !items_.empty()) evictOneLocked();
  if (static_cast<int64_t>(items_.size()) >= maxSize_) {
    for (auto it = items_.begin(); it != items_.end();) {
      auto current = it++;
      if (current->second.ExpireAt < now) {
        removeLocked(current);
        ++evictions_;
      }
    }
    if (static_cast<int64_t>(items_.size()) >= maxSize_) evictOneLocked();
  }
  usedBytes_ += cost;
  items_.insert_or_assign(key, std::move(entry));
}

void DnsCache::removeLocked(std::unordered_map<std::string, DnsCacheEntry>::iterator it) {
  usedBytes_ -= Cost(it->first, it->second);
  items_.erase(it);
}

void DnsCache::evictOneLocked() {
  auto victim = items_.end();
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (victim == items_.end() || it->second.HitCount < victim->second.HitCount ||
        (it->second.HitCount == victim->second.HitCount && it->second.InsertAt < victim->second.InsertAt)) {
      victim = it;
    }
  }
  if (victim == items_.end()) return;
  removeLocked(victim);
  ++evictions_;
}

bool DnsCache::NeedsPrefetch(const std::string& key) const {
  Clock::time_point expireAt, insertAt;
  {
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return false;
    expireAt = it->second.ExpireAt;
    insertAt = it->second.InsertAt;
  }
  using std::chrono::nanoseconds;
  const int64_t remaining = std::chrono::duration_cast<nanoseconds>(expireAt - now_()).count();
  const int64_t lifetime = std::chrono::duration_cast<nanoseconds>(expireAt - insertAt).count();
  return remaining > 0 && remaining < lifetime / 5;
}

void DnsCache::Flush() {
  std::unique_lock lock(mu_);
  std::unordered_map<std::string, DnsCacheEntry> empty;
  empty.reserve(static_cast<size_t>(std::min<int64_t>(maxSize_, 1 << 16)));
  items_.swap(empty);
  usedBytes_ = 0;
}

DnsCacheStats DnsCache::Stats() const {
  std::shared_lock lock(mu_);
  return DnsCacheStats{static_cast<int64_t>(items_.size()), hits_, misses_, evictions_};
}

void DnsCache::SetByteLimit(int64_t bytes) {
  std::unique_lock lock(mu_);
  maxBytes_ = bytes;
  if (maxBytes_ <= 0) return;
  while (usedBytes_ > maxBytes_ && !items_.empty()) evictOneLocked();
}

int64_t DnsCache::MemoryBytes() const {
  std::shared_lock lock(mu_);
  return usedBytes_;
}

}  // namespace velora::dnspolicy
