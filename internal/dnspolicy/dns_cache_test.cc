/*
 * Drives DnsCache through its public calls and checks what comes back, together with the entry,
 * hit, miss, eviction and byte counters. Nearly all tests share a fixture whose clock moves only
 * when a test adds to now_, so expiry and prefetch limits are tested to the nanosecond without
 * sleeping. Get is not a neutral probe: it raises the hit count that eviction compares, so the
 * order of the checks matters. The last test runs on the cache's default clock, with threads that
 * put, get and flush at once.
 */
#include "internal/dnspolicy/dns_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace velora::dnspolicy {
namespace {

using std::chrono::seconds;

// A cache on a hand-moved clock.
class DnsCacheTest : public ::testing::Test {
 protected:
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
  DnsCache::NowFn clock() {
    // Captures the fixture, not the time, so a later change to now_ is seen at once by a cache
    // already built.
    return [this] { return now_; };
  }
  std::vector<uint8_t> response_ = std::vector<uint8_t>(40, 0xAB);
};

TEST_F(DnsCacheTest, KeyFormat) {
  EXPECT_EQ(CacheKey("example.com.", 1, 1), "example.com.|1|1");
  EXPECT_EQ(CacheKey(".", 65535, 255), ".|65535|255");
}

TEST_F(DnsCacheTest, LifetimesAreClamped) {
  DnsCache cache(10, clock());
  struct Case {
    const char* key;
    uint32_t ttl;
    bool negative;
    int lifetimeSeconds;
  } cases[] = {{"short", 5, false, 30}, {"long", 3600, false, 60}, {"mid", 45, false, 45},
               {"negative", 1, true, 60}, {"negative-long", 9000, true, 60}};
  // 5 is raised to 30, 3600 is cut to 60 and 45 passes unchanged; the negative rows get 60 whether
  // the TTL is 1 or 9000.
  for (const Case& c : cases) {
    cache.Put(c.key, response_, c.ttl, c.negative, "cn");
    auto e = cache.Get(c.key);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->ExpireAt - e->InsertAt, seconds(c.lifetimeSeconds)) << c.key;
    EXPECT_EQ(e->IsNeg, c.negative);
    EXPECT_EQ(e->GeoGroup, "cn");
  }
}

TEST_F(DnsCacheTest, ValidAtExpiryInstantThenExpiredGetCountsMissAndEviction) {
  DnsCache cache(10, clock());
  cache.Put("k", response_, 30, false, "global");
  // The time now equals ExpireAt, which still counts as valid; one nanosecond more makes the entry
  // expired.
  now_ += seconds(30);
  EXPECT_TRUE(cache.Get("k").has_value());
  now_ += std::chrono::nanoseconds(1);
  EXPECT_FALSE(cache.Get("k").has_value());
  // The failed Get also removed the entry, so it shows up as a miss and as an eviction.
  const DnsCacheStats s = cache.Stats();
  EXPECT_EQ(s.entries, 0);
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.evictions, 1u);
  EXPECT_EQ(cache.MemoryBytes(), 0);
}

TEST_F(DnsCacheTest, StoresACopyAndSharesItWithReaders) {
  DnsCache cache(10, clock());
  std::vector<uint8_t> buffer = response_;
  cache.Put("k", buffer, 30, false, "cn");
  // Changing the caller's buffer after Put must not reach the stored bytes.
  buffer[0] = 0;
  auto a = cache.Get("k");
  auto b = cache.Get("k");
  EXPECT_EQ((*a->Response)[0], 0xAB);
  EXPECT_EQ(a->Response.get(), b->Response.get());
  // The count in the returned record includes the Get that returned it.
  EXPECT_EQ(b->HitCount, 2u);
}

TEST_F(DnsCacheTest, FullCacheEvictsLeastUsedThenOldest) {
  DnsCache cache(4096, clock());
  for (int i = 0; i < 4096; ++i) {
    cache.Put("k" + std::to_string(i), response_, 60, false, "cn");
    // Gives every entry its own insertion time. The whole fill spans about 4 ms, so nothing nears
    // its 60 s expiry.
    now_ += std::chrono::microseconds(1);
  }
  // Every entry but k5 and k9 gets a hit; of those two, k5 was inserted first.
  for (int i = 0; i < 4096; ++i) {
    if (i != 5 && i != 9) cache.Get("k" + std::to_string(i));
  }
  // No entry has expired, so room must come from a live one: k5 and k9 tie at zero hits and k5 is
  // 4 microseconds older.
  cache.Put("new", response_, 60, false, "cn");
  DnsCacheStats s = cache.Stats();
  EXPECT_EQ(s.entries, 4096);
  EXPECT_EQ(s.evictions, 1u);
  EXPECT_FALSE(cache.Get("k5").has_value());
  EXPECT_TRUE(cache.Get("k9").has_value());
}

TEST_F(DnsCacheTest, FullCacheSweepsOnlyExpiredEntries) {
  DnsCache cache(4, clock());
  cache.Put("old1", response_, 30, false, "cn");
  cache.Put("old2", response_, 30, false, "cn");
  cache.Put("live1", response_, 60, false, "cn");
  cache.Put("live2", response_, 60, false, "cn");
  // The 30 s entries are now 15 s past expiry, and the 60 s ones have 15 s left.
  now_ += seconds(45);
  cache.Put("new", response_, 60, false, "cn");
  // Dropping both expired entries leaves 2, and the new one makes 3; no live entry had to go.
  EXPECT_EQ(cache.Stats().entries, 3);
  EXPECT_EQ(cache.Stats().evictions, 2u);
  EXPECT_TRUE(cache.Get("live1").has_value());
  EXPECT_TRUE(cache.Get("live2").has_value());
  EXPECT_TRUE(cache.Get("new").has_value());
}

TEST_F(DnsCacheTest, ReplacingAKeyResetsHitsWithoutEviction) {
  DnsCache cache(2, clock());
  cache.Put("k", response_, 30, false, "cn");
  cache.Get("k");
  cache.Get("k");
  cache.Put("other", response_, 30, false, "cn");
  // The cache is full, but replacing a present key needs no room, so "other" survives.
  cache.Put("k", std::vector<uint8_t>(10, 1), 30, false, "global");
  DnsCacheStats s = cache.Stats();
  EXPECT_EQ(s.entries, 2);
  EXPECT_EQ(s.evictions, 0u);
  auto e = cache.Get("k");
  EXPECT_EQ(e->HitCount, 1u);
  EXPECT_EQ(e->GeoGroup, "global");
  // An entry costs key length plus body length plus 256: 267 for "k" with its new body and 301 for
  // "other", 568 in all.
  EXPECT_EQ(cache.MemoryBytes(), static_cast<int64_t>(1 + 10 + 256 + 5 + 40 + 256));
}

TEST_F(DnsCacheTest, ByteBudget) {
  DnsCache cache(100, clock());
  cache.SetByteLimit(1000);
  cache.Put("small", std::vector<uint8_t>(50, 0), 30, false, "cn");  // cost 311
  const std::string key20(20, 'k');
  cache.Put(key20, std::vector<uint8_t>(800, 0), 30, false, "cn");  // cost 1076: refused
  EXPECT_FALSE(cache.Get(key20).has_value());
  // This Get also gives "small" the hit that keeps it from being chosen in both evictions below.
  EXPECT_TRUE(cache.Get("small").has_value());
  EXPECT_EQ(cache.Stats().evictions, 0u);
  EXPECT_EQ(cache.MemoryBytes(), 311);

  cache.Put("second", std::vector<uint8_t>(300, 0), 30, false, "cn");  // 562: fits beside 311
  EXPECT_EQ(cache.MemoryBytes(), 873);
  // 873 + 361 = 1234 exceeds 1000, so "second" goes, leaving 311 + 361 = 672.
  cache.Put("third", std::vector<uint8_t>(100, 0), 30, false, "cn");  // 361: evicts unused "second"
  EXPECT_EQ(cache.Stats().evictions, 1u);
  EXPECT_EQ(cache.MemoryBytes(), 672);
  EXPECT_FALSE(cache.Get("second").has_value());

  cache.SetByteLimit(400);  // "third" (never hit) goes, "small" stays
  EXPECT_EQ(cache.MemoryBytes(), 311);
  EXPECT_TRUE(cache.Get("small").has_value());
}

TEST_F(DnsCacheTest, NeedsPrefetchOnlyInLastFifth) {
  DnsCache cache(10, clock());
  cache.Put("k", response_, 60, false, "cn");
  EXPECT_FALSE(cache.NeedsPrefetch("absent"));
  // The comparison is strict: exactly a fifth left is still too early, and one nanosecond less is
  // enough.
  now_ += seconds(48);  // remaining 12 s = lifetime / 5: not yet
  EXPECT_FALSE(cache.NeedsPrefetch("k"));
  now_ += std::chrono::nanoseconds(1);
  EXPECT_TRUE(cache.NeedsPrefetch("k"));
  now_ += seconds(12);  // expired
  EXPECT_FALSE(cache.NeedsPrefetch("k"));
}

TEST_F(DnsCacheTest, FlushKeepsCounters) {
  DnsCache cache(10, clock());
  cache.Put("k", response_, 30, false, "cn");
  cache.Get("k");
  cache.Get("absent");
  cache.Flush();
  DnsCacheStats s = cache.Stats();
  EXPECT_EQ(s.entries, 0);
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(cache.MemoryBytes(), 0);
  EXPECT_FALSE(cache.Get("k").has_value());
}

TEST_F(DnsCacheTest, LimitBelowOneBecomesDefault) {
  DnsCache cache(0, clock());
  // All entries share one insertion time and have no hits; the 4097th Put pushes one of them out.
  for (int i = 0; i < 4097; ++i) cache.Put(std::to_string(i), response_, 30, false, "cn");
  EXPECT_EQ(cache.Stats().entries, 4096);
}

// Hit counts change after entries enter the eviction order; the choice still follows the
// live counts, and it stays right across many replacements of the same keys.
TEST_F(DnsCacheTest, EvictionFollowsHitsGainedAfterInsertion) {
  DnsCache cache(3, clock());
  for (const char* k : {"a", "b", "c"}) {
    cache.Put(k, response_, 60, false, "cn");
    now_ += std::chrono::microseconds(1);
  }
  cache.Get("a");
  cache.Get("a");
  cache.Get("b");
  // Hits stand at a=2, b=1, c=0.
  cache.Put("d", response_, 60, false, "cn");  // c: no hit
  EXPECT_FALSE(cache.Get("c").has_value());
  cache.Get("d");
  cache.Get("d");
  cache.Get("d");
  // Hits stand at a=2, b=1, d=3.
  cache.Put("e", response_, 60, false, "cn");  // b: one hit, now the fewest
  EXPECT_FALSE(cache.Get("b").has_value());
  EXPECT_TRUE(cache.Get("a").has_value());
  EXPECT_TRUE(cache.Get("d").has_value());

  // Each round replaces "e" in place and starts its hits at zero again, so the entry count stays
  // at 3.
  for (int round = 0; round < 5000; ++round) cache.Put("e", response_, 60, false, "cn");
  EXPECT_EQ(cache.Stats().entries, 3);
  cache.Put("f", response_, 60, false, "cn");  // e was replaced last and never hit
  EXPECT_FALSE(cache.Get("e").has_value());
  EXPECT_EQ(cache.Stats().entries, 3);
}

TEST(DnsCacheConcurrency, ParallelReadersAndWriters) {
  DnsCache cache(64);
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> body(32, static_cast<uint8_t>(t));
      for (int i = 0; i < 2000; ++i) {
        // 7 and 100 share no factor, so each thread walks through all 100 keys, more than the 64
        // the cache holds, which forces evictions.
        const std::string key = std::to_string((i * 7 + t) % 100);
        if (i % 3 == 0) cache.Put(key, body, 30, false, "cn");
        // Every writer stores 32 bytes, so the size holds whichever thread's body is found.
        if (auto e = cache.Get(key)) found += e->Response->size() == 32 ? 1 : 0;
        cache.NeedsPrefetch(key);
        if (i % 500 == 0) cache.Flush();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.Stats().entries, 64);
  EXPECT_GT(found.load(), 0);
}

}  // namespace
}  // namespace velora::dnspolicy
