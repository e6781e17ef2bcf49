// Throughput of rule matching against 100,000 rules, of reading a 100,000-line remote
// document, and of response-cache lookups. Google Benchmark prints items_per_second
// (operations per second) for each.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/dnspolicy/dns_cache.h"
#include "internal/dnspolicy/dns_policy_matcher.h"
#include "internal/dnspolicy/remote_policy.h"

namespace velora::dnspolicy {
namespace {

constexpr int kRules = 100000;

// A list shaped like a downloaded one: mostly suffixes, some full names, a few hundred
// keywords and a few expressions (which every unmatched name walks).
std::vector<DnsPolicy> HundredThousandRules() {
  std::vector<DnsPolicy> rules;
  rules.reserve(kRules);
  for (int i = 0; i < kRules; ++i) {
    const std::string n = std::to_string(i);
    if (i % 1000 == 7) {
      rules.push_back(DnsPolicy{"", "", "^ads" + n + "[0-9]*\\.", "", "block"});
    } else if (i % 200 == 3) {
      rules.push_back(DnsPolicy{"", "", "", "track" + n, "block"});
    } else if (i % 20 == 1) {
      rules.push_back(DnsPolicy{"", "host" + n + ".example.net.", "", "", "global"});
    } else {
      rules.push_back(DnsPolicy{".site" + n + ".example.", "", "", "", i % 2 ? "cn" : "global"});
    }
  }
  return rules;
}

const dnsPolicyMatcher& Matcher() {
  static const dnsPolicyMatcher m = compileDNSPolicyMatcher(HundredThousandRules(), nullptr);
  return m;
}

void BM_MatchSuffixHit(benchmark::State& state) {
  const dnsPolicyMatcher& m = Matcher();
  const std::vector<std::string> names = {"www.cdn.site99998.example.", "a.site50000.example", "site2.example"};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(m.match(names[i++ % names.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchSuffixHit);

void BM_MatchFullHit(benchmark::State& state) {
  const dnsPolicyMatcher& m = Matcher();
  for (auto _ : state) benchmark::DoNotOptimize(m.match("HOST99981.example.net."));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchFullHit);

// No rule matches: every keyword and expression rule is tried.
void BM_MatchMiss(benchmark::State& state) {
  const dnsPolicyMatcher& m = Matcher();
  for (auto _ : state) benchmark::DoNotOptimize(m.match("www.unlisted-name.example.org."));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchMiss);

void BM_MatchParallel(benchmark::State& state) {
  const dnsPolicyMatcher& m = Matcher();
  for (auto _ : state) benchmark::DoNotOptimize(m.match("img.site12345.example."));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchParallel)->Threads(8)->UseRealTime();

void BM_Compile100k(benchmark::State& state) {
  const std::vector<DnsPolicy> rules = HundredThousandRules();
  for (auto _ : state) benchmark::DoNotOptimize(compileDNSPolicyMatcher(rules, nullptr));
  state.SetItemsProcessed(state.iterations() * kRules);
}
BENCHMARK(BM_Compile100k)->Unit(benchmark::kMillisecond);

void BM_ParseRemoteDocument100k(benchmark::State& state) {
  std::string doc;
  for (int i = 0; i < kRules; ++i) doc += "suffix:site" + std::to_string(i) + ".example group=remote\n";
  for (auto _ : state) {
    std::istringstream in(doc);
    auto r = ParseRemotePoliciesContext(Context::Background(), in, {}, "", true);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kRules);
}
BENCHMARK(BM_ParseRemoteDocument100k)->Unit(benchmark::kMillisecond);

constexpr int kCacheEntries = 4096;

DnsCache& FilledCache() {
  static DnsCache* cache = [] {
    auto* c = new DnsCache(kCacheEntries);
    const std::vector<uint8_t> response(120, 0x5A);
    for (int i = 0; i < kCacheEntries; ++i) c->Put(CacheKey("n" + std::to_string(i) + ".example.", 1, 1), response, 60, false, "cn");
    return c;
  }();
  return *cache;
}

std::vector<std::string> Keys(const char* prefix) {
  std::vector<std::string> keys;
  for (int i = 0; i < kCacheEntries; ++i) keys.push_back(CacheKey(prefix + std::to_string(i) + ".example.", 1, 1));
  return keys;
}

void BM_CacheGetHit(benchmark::State& state) {
  DnsCache& cache = FilledCache();
  const std::vector<std::string> keys = Keys("n");
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) benchmark::DoNotOptimize(cache.Get(keys[i++ % keys.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheGetHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_CacheGetMiss(benchmark::State& state) {
  DnsCache& cache = FilledCache();
  const std::vector<std::string> keys = Keys("absent");
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache.Get(keys[i++ % keys.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheGetMiss);

void BM_CacheNeedsPrefetch(benchmark::State& state) {
  DnsCache& cache = FilledCache();
  const std::vector<std::string> keys = Keys("n");
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache.NeedsPrefetch(keys[i++ % keys.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheNeedsPrefetch)->Threads(1)->Threads(8)->UseRealTime();

// Puts into a full cache of live entries: every put makes room by the least-used walk.
void BM_CachePutFull(benchmark::State& state) {
  DnsCache cache(kCacheEntries);
  const std::vector<uint8_t> response(120, 0x5A);
  const std::vector<std::string> keys = Keys("p");
  for (const auto& k : keys) cache.Put(k, response, 60, false, "cn");
  size_t i = 0;
  for (auto _ : state) {
    cache.Put(keys[i % keys.size()] + "/" + std::to_string(i), response, 60, false, "cn");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachePutFull);

}  // namespace
}  // namespace velora::dnspolicy

BENCHMARK_MAIN();
