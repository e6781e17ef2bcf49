// DnsEngine: answers one DNS query message at a time for the local DNS proxy.
//
// For every name the rules pick the answering group: "cn" (local), "global" (remote),
// "block" (NXDOMAIN answered here), or, for names no rule covers while the default group
// is auto, both groups at once followed by an arbitration that discards poisoned answers
// and prefers answers in the local country. Answers go into a short-lived cache that is
// refreshed in the background shortly before an entry expires.
//
// Thread-safe: Resolve runs on many request threads at once. The policy lock (rules,
// matcher, generation, default group) is taken before the cache's locks. The local
// country, the strict flag and the poison filter are set before serving starts. The
// engine must outlive nothing it starts: its destructor waits for background refreshes;
// group-race tasks hold only the pool and their server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include "internal/runtime/shared_mutex.h"
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/dnspolicy/dns_arbitration.h"
#include "internal/dnspolicy/dns_cache.h"
#include "internal/dnspolicy/dns_log.h"
#include "internal/dnspolicy/dns_policy.h"
#include "internal/dnspolicy/dns_policy_matcher.h"
#include "internal/dnspolicy/ip_country.h"
#include "internal/dnspolicy/poison_filter.h"
#include "internal/dnspolicy/task_workers.h"
#include "internal/dnspolicy/upstream_pool.h"

namespace velora::dnspolicy {

struct DnsEngineStats {
  uint64_t TotalQueries = 0;
  uint64_t CacheHits = 0;
  uint64_t CnHits = 0;
  uint64_t GlobalHits = 0;
  uint64_t Errors = 0;
  uint64_t Poisoned = 0;
  int64_t CacheSize = 0;
  uint64_t CacheMisses = 0;
  uint64_t CacheEvict = 0;
};

// The outcome of one group in an auto query.
struct groupResult {
  std::string group;
  DnsResponse response;
  IPList ips;
  uint32_t ttl = 0;
  Clock::duration rtt{};
  Error err;
  bool usable() const { return !err && !response.empty(); }
};

class DnsEngine {
 public:
  // `geo` may be null (every address of unknown country).
  DnsEngine(std::shared_ptr<DnsCache> cache, std::shared_ptr<UpstreamPool> pool, LogSink logger,
            std::shared_ptr<const IpCountryLookup> geo);
  ~DnsEngine();
  DnsEngine(const DnsEngine&) = delete;
  DnsEngine& operator=(const DnsEngine&) = delete;

  // The response to `query`. Only a malformed query is an error; every other failure is
  // answered (NXDOMAIN for "block", SERVFAIL otherwise).
  Result<DnsResponse> Resolve(const Ctx& ctx, DnsBytes query);
  // The cached answer to `query` written into `out` (its capacity reused), without
  // blocking: false for a miss or a query Resolve would refuse, and then nothing is
  // counted, so the caller hands the query to Resolve.
  bool ResolveFromCache(DnsBytes query, std::vector<uint8_t>& out);

  void SetPolicies(std::vector<DnsPolicy> policies);
  Error SetDefaultGroup(std::string_view group);
  void SetLocalCountry(std::string_view country);
  void SetPoisonFilter(std::shared_ptr<PoisonFilter> filter);
  void SetStrictRemoteFailures(bool strict);

  // (group, policy generation) for `name`; "" is auto.
  std::pair<std::string, uint64_t> PolicyDecision(std::string_view name) const;
  std::vector<DnsPolicy> Policies() const;
  std::shared_ptr<DnsCache> Cache() const { return cache_; }
  void FlushCache();
  // One refresh on the caller's thread, without the slot limit or the duplicate check.
  void Prefetch(std::string_view name, uint16_t qtype, uint16_t qclass, DnsBytes query);
  DnsEngineStats GetStats() const;

 private:
  struct Decision {
    std::string group;
    std::string source;  // "policy" or "default"
    uint64_t generation = 0;
  };
  struct Answer {
    DnsResponse response;
    std::string group;
  };

  struct ParsedQuery {
    uint16_t id = 0;
    std::string name;  // lower case
    uint16_t qtype = 0;
    uint16_t qclass = 0;
    std::string key;
  };
  static Result<ParsedQuery> parseQuery(DnsBytes query);
  bool answerFromCache(const ParsedQuery& q, DnsBytes query, std::vector<uint8_t>& out, bool countMiss);
  Decision policyDecisionDetails(const std::string& lowerName) const;
  Result<Answer> queryGroup(const Ctx& ctx, const std::string& group, DnsBytes query);
  Result<Answer> queryBothGroups(const Ctx& ctx, DnsBytes query, const std::string& name);
  Result<Answer> arbitrate(const std::string& name, groupResult& cn, groupResult& global);
  Result<Answer> cnOnly(const std::string& name, const groupResult& cn);
  Result<Answer> bothUsable(const std::string& name, const groupResult& cn, const groupResult& global);
  // Races the group or asks both; counts the group hit and caches a usable answer.
  Result<Answer> lookup(const Ctx& ctx, const Decision& decision, const std::string& key, const std::string& name,
                        DnsBytes query);
  void cachePolicyResponse(uint64_t generation, const std::string& key, const DnsResponse& response, uint32_t ttl,
                           bool negative, const std::string& group);
  void startPrefetch(const std::string& name, uint16_t qtype, uint16_t qclass, DnsBytes query);
  void prefetch(const std::string& name, uint16_t qtype, uint16_t qclass, const std::vector<uint8_t>& query);
  bool poisoned(groupResult& r, const std::string& name);

  std::mutex prefetchMu_;
  std::unordered_set<std::string> prefetching_;
  int prefetchSlots_ = 0;  // running refreshes, at most kPrefetchSlots
  // Upstream exchanges of finished races that are still running (the losers). The
  // engine waits for them when it goes, so none outlives it: at process exit one would
  // otherwise free TLS state after the TLS library's own exit handler has run.
  int raceTasks_ = 0;
  std::condition_variable prefetchDone_;  // a refresh or race task ended
  Ctx lifetime_;  // cancelled when the engine goes; refreshes watch it

  std::shared_ptr<DnsCache> cache_;
  std::shared_ptr<UpstreamPool> pool_;
  std::shared_ptr<PoisonFilter> poison_;
  std::shared_ptr<const IpCountryLookup> geo_;

  mutable SharedMutex policyMu_;
  std::vector<DnsPolicy> policies_;
  std::shared_ptr<const dnsPolicyMatcher> policyMatcher_;
  uint64_t policyGeneration_ = 0;
  std::string defaultGroup_;

  std::string localCountry_ = "CN";
  bool strictRemoteFailures_ = false;

  std::atomic<uint64_t> totalQueries_{0};
  std::atomic<uint64_t> cnHits_{0};
  std::atomic<uint64_t> globalHits_{0};
  std::atomic<uint64_t> cacheHitCount_{0};
  std::atomic<uint64_t> errorCount_{0};
  std::atomic<uint64_t> poisonCount_{0};
  LogSink logger_;
  // Last, so that it goes first: after the destructor's body has waited for every task,
  // and before anything a task touched.
  TaskWorkers workers_;
};

// "DNS Engine Stats: queries=%d cache_hit=%d(%.1f%%) cn=%d global=%d errors=%d
// poisoned=%d cache_size=%d".
std::string PrintEngineStats(const DnsEngine& engine);

}  // namespace velora::dnspolicy
