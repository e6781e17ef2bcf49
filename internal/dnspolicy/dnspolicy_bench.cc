// Throughput of rule matching against 100,000 rules, of reading a 100,000-line remote
// document, and of response-cache lookups. Google Benchmark prints items_per_second
// (operations per second) for each. Two hostile inputs are measured too: a 64 KiB
// response whose records all point at one 32 KB name (time per message), and a document
// of 2,000 costly expressions (the resident memory after a match, as a counter).
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/dnspolicy/dns_cache.h"
#include "internal/dnspolicy/dns_policy_matcher.h"
#include "internal/dnspolicy/dns_regexp.h"
#include "internal/dnspolicy/remote_policy.h"
#include "internal/dnspolicy/validate_response.h"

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

// A query for a 32 KB name and its 64 KiB response: the question repeats the name and
// 2,793 answer records each point at it (owner pointer, type A, no data).
struct HostileExchange {
  std::vector<uint8_t> query, response;
};

HostileExchange MakeHostileExchange() {
  std::vector<uint8_t> name;
  while (name.size() < 32 * 1024 - 64) {
    name.push_back(63);
    name.insert(name.end(), 63, 'a');
  }
  name.push_back(0);
  auto message = [&](uint16_t flags, uint16_t answers) {
    std::vector<uint8_t> m(12 + name.size() + 4, 0);
    m[0] = 0x12;
    m[1] = 0x34;
    m[2] = static_cast<uint8_t>(flags >> 8);
    m[3] = static_cast<uint8_t>(flags);
    m[5] = 1;
    m[6] = static_cast<uint8_t>(answers >> 8);
    m[7] = static_cast<uint8_t>(answers);
    std::copy(name.begin(), name.end(), m.begin() + 12);
    m[m.size() - 3] = 1;  // QTYPE A
    m[m.size() - 1] = 1;  // QCLASS IN
    return m;
  };
  HostileExchange x;
  x.query = message(0x0100, 0);
  const uint16_t records = static_cast<uint16_t>((65535 - x.query.size()) / 12);
  x.response = message(0x8180, records);
  const uint8_t record[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 0};
  x.response.reserve(x.response.size() + records * sizeof record);
  for (uint16_t i = 0; i < records; ++i) x.response.insert(x.response.end(), std::begin(record), std::end(record));
  return x;
}

void BM_HostileResponseValidate(benchmark::State& state) {
  const HostileExchange x = MakeHostileExchange();
  for (auto _ : state) benchmark::DoNotOptimize(ValidateResponse(x.query, x.response));
  state.counters["records"] = static_cast<double>(ReadUint16(x.response, 6));
  state.counters["bytes"] = static_cast<double>(x.response.size());
}
BENCHMARK(BM_HostileResponseValidate)->Unit(benchmark::kMillisecond);

void BM_HostileResponseExtract(benchmark::State& state) {
  const HostileExchange x = MakeHostileExchange();
  for (auto _ : state) benchmark::DoNotOptimize(extractAnswerIPs(x.response));
}
BENCHMARK(BM_HostileResponseExtract)->Unit(benchmark::kMillisecond);

// Resident memory in MiB (/proc/self/statm).
double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

// 2,000 lines "regexp:[a-z]{1000}N": the reader refuses the list past 1,024 expressions;
// the matcher of the 1,024 it would take is compiled and asked once, and the memory it
// holds afterwards is reported.
void BM_CostlyExpressions(benchmark::State& state) {
  std::string doc;
  for (int i = 0; i < 2000; ++i) doc += "regexp:[a-z]{1000}N" + std::to_string(i) + " group=global\n";
  std::vector<DnsPolicy> rules;
  for (int i = 0; i < kMaxRegexpRules; ++i) rules.push_back(DnsPolicy{"", "", "[a-z]{1000}N" + std::to_string(i), "", "global"});
  const std::string name(1100, 'q');
  double growth = 0;
  bool refused = false;
  for (auto _ : state) {
    std::istringstream in(doc);
    refused = !ParseRemotePoliciesContext(Context::Background(), in, {}, "", false).ok();
    const double before = ResidentMiB();
    {
      dnsPolicyMatcher m = compileDNSPolicyMatcher(rules, nullptr);
      benchmark::DoNotOptimize(m.match(name));
      growth = ResidentMiB() - before;
    }
  }
  state.counters["document_refused"] = refused ? 1 : 0;
  state.counters["MiB_after_match"] = growth;
}
BENCHMARK(BM_CostlyExpressions)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace velora::dnspolicy

BENCHMARK_MAIN();
