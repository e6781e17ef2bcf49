/*
 * Answers a query from the cache when it can; otherwise it asks the policy for a group, races that
 * group's upstream servers, or both groups followed by an arbitration, and caches the result.
 * Resolve and the background refresh meet in lookup, so both store answers under the same rules.
 * The policy generation ties each answer to the rules it was fetched under: a rule change raises
 * it and flushes the cache, and cachePolicyResponse drops answers from an older generation. Work
 * on other threads is counted under prefetchMu_ so that the destructor can wait for it.
 */
#include "internal/dnspolicy/dns_engine.h"

#include <deque>
#include <thread>

#include "internal/dnspolicy/dns_answers.h"
#include "internal/dnspolicy/task_workers.h"
#include "internal/dnspolicy/policy_names.h"
#include "internal/dnspolicy/text_util.h"
#include "internal/runtime/format.h"

namespace velora::dnspolicy {
namespace {

constexpr auto kRaceTimeout = std::chrono::seconds(3);
constexpr auto kPrefetchTimeout = std::chrono::seconds(5);
// Limits the refreshes startPrefetch runs at once, so a burst of expiring entries cannot flood the
// upstreams.
constexpr int kPrefetchSlots = 4;
constexpr uint8_t kRCodeNXDomain = 3;

// A queue with room for every result, so that no task ever waits to post.
template <class T>
class ResultQueue {
 public:
  void Post(T value) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
  }
  // The next result, or nullopt once `ctx` has ended: a task stuck where its context
  // cannot reach (a system lookup) does not hold the caller past its time.
  std::optional<T> TakeWithin(const Ctx& ctx) {
    // The callback takes mu_ so that its notify cannot fall between the waiter's check and its
    // sleep. Declared before the lock, `wake` is destroyed after the lock is released, so a
    // callback waiting for mu_ is not held up by this thread.
    ScopedOnDone wake(ctx, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || ctx->Done(); });
    // A queued result wins over an ended context, so an answer that arrived just in time is still
    // handed out.
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

struct RaceResult {
  DnsResponse response;
  Clock::duration rtt{};
  Error err;
};

// rcode 0 or 3, complete, at least a header: an answer that may be given to a client.
bool Usable(const DnsResponse& r) {
  const int rcode = getRCode(r);
  return r.size() >= kDnsHeaderSize && !IsTruncated(r) && (rcode == 0 || rcode == kRCodeNXDomain);
}

DnsResponse WithID(const DnsResponse& response, uint16_t id) {
  DnsResponse out = response;
  setTransactionID(out, id);
  return out;
}

}  // namespace

// The matcher is compiled from an empty rule list, so policyMatcher_ is never null, even before
// SetPolicies. Members initialise in declaration order, so that compile reads `logger` before
// logger_ moves from it.
DnsEngine::DnsEngine(std::shared_ptr<DnsCache> cache, std::shared_ptr<UpstreamPool> pool, LogSink logger,
                     std::shared_ptr<const IpCountryLookup> geo)
    : lifetime_(Context::WithCancel(Context::Background())),
      cache_(std::move(cache)),
      pool_(std::move(pool)),
      geo_(std::move(geo)),
      policyMatcher_(std::make_shared<const dnsPolicyMatcher>(compileDNSPolicyMatcher({}, logger))),
      logger_(std::move(logger)) {}

// Refresh contexts descend from lifetime_, so cancelling it first cuts them short; the wait then
// lasts until no refresh or upstream exchange is counted.
DnsEngine::~DnsEngine() {
  lifetime_->Cancel();
  std::unique_lock lock(prefetchMu_);
  prefetchDone_.wait(lock, [&] { return prefetchSlots_ == 0 && raceTasks_ == 0; });
}

// Compiles before taking the lock, so lookups go on meanwhile. Raising the generation and flushing
// under the one exclusive lock leaves no gap in which an answer fetched under the old rules could
// enter the flushed cache.
void DnsEngine::SetPolicies(std::vector<DnsPolicy> policies) {
  auto matcher = std::make_shared<const dnsPolicyMatcher>(compileDNSPolicyMatcher(policies, logger_));
  std::unique_lock lock(policyMu_);
  policies_ = std::move(policies);
  policyMatcher_ = std::move(matcher);
  ++policyGeneration_;
  cache_->Flush();
}

Error DnsEngine::SetDefaultGroup(std::string_view group) {
  auto normalized = normalizeDNSDefaultGroup(group);
  if (!normalized.ok()) return normalized.error();
  std::unique_lock lock(policyMu_);
  // Setting the same group again keeps the cache and the generation.
  if (*normalized == defaultGroup_) return {};
  defaultGroup_ = *normalized;
  ++policyGeneration_;
  cache_->Flush();
  return {};
}

// Upper-cases ASCII letters only, so "us" becomes "US"; an empty code falls back to "CN".
void DnsEngine::SetLocalCountry(std::string_view country) {
  std::string code(TrimSpace(country));
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  localCountry_ = code.empty() ? "CN" : code;
}

void DnsEngine::SetPoisonFilter(std::shared_ptr<PoisonFilter> filter) { poison_ = std::move(filter); }
void DnsEngine::SetStrictRemoteFailures(bool strict) { strictRemoteFailures_ = strict; }

// Reads the group and the generation under one lock, so they belong to the same rules. An empty
// group means auto.
DnsEngine::Decision DnsEngine::policyDecisionDetails(const std::string& lowerName) const {
  std::shared_lock lock(policyMu_);
  Decision d;
  d.generation = policyGeneration_;
  const std::string matched = policyMatcher_->match(lowerName);
  if (!matched.empty()) {
    d.group = normalizePolicyGroup(matched);
    d.source = "policy";
  } else {
    d.group = defaultGroup_;
    d.source = "default";
  }
  return d;
}

std::pair<std::string, uint64_t> DnsEngine::PolicyDecision(std::string_view name) const {
  Decision d = policyDecisionDetails(AsciiLower(name));
  return {d.group, d.generation};
}

std::vector<DnsPolicy> DnsEngine::Policies() const {
  std::shared_lock lock(policyMu_);
  return policies_;
}

void DnsEngine::FlushCache() { cache_->Flush(); }

Result<DnsEngine::ParsedQuery> DnsEngine::parseQuery(DnsBytes query) {
  // The length test comes first so that the reads at offsets 2 and 4 stay inside the message.
  // Offset 4 holds the question count, which must be exactly 1.
  if (query.size() < kDnsHeaderSize || query.size() > 65535 || (query[2] & kDnsQRBit) != 0 ||
      ReadUint16(query, 4) != 1) {
    return Error::New("invalid DNS question count or flags");
  }
  auto header = parseDnsHeader(query);
  if (!header.ok()) return Errorf("parse request: %w", header.error());
  auto question = parseDnsQuestion(query);
  if (!question.ok()) return Errorf("parse question: %w", question.error());
  ParsedQuery parsed;
  parsed.id = header->ID;
  parsed.name = AsciiLower(question->question.Name);
  parsed.qtype = question->question.QType;
  parsed.qclass = question->question.QClass;
  // Built from the lower-cased name, so "Example.COM." and "example.com." share one entry.
  parsed.key = CacheKey(parsed.name, parsed.qtype, parsed.qclass);
  return parsed;
}

bool DnsEngine::answerFromCache(const ParsedQuery& q, DnsBytes query, std::vector<uint8_t>& out, bool countMiss) {
  auto hit = cache_->Get(q.key, countMiss);
  if (!hit) return false;
  cacheHitCount_.fetch_add(1, std::memory_order_relaxed);
  // Copies, because the stored response is shared with other readers and the ID is patched next.
  out.assign(hit->Response->begin(), hit->Response->end());
  if (out.size() >= 2) {
    // The ID goes in high byte first: 0x1234 is written as 0x12, 0x34.
    out[0] = static_cast<uint8_t>(q.id >> 8);
    out[1] = static_cast<uint8_t>(q.id);
  }
  Logf(logger_, "DNS cache hit: %s (group=%s)", q.name, hit->GeoGroup);
  if (cache_->NeedsPrefetch(q.key)) startPrefetch(q.name, q.qtype, q.qclass, query);
  return true;
}

bool DnsEngine::ResolveFromCache(DnsBytes query, std::vector<uint8_t>& out) {
  auto parsed = parseQuery(query);
  // A miss here is counted by the Resolve that follows.
  if (!parsed.ok() || !answerFromCache(*parsed, query, out, false)) return false;
  // Counted only on a hit, since Resolve counts the queries handed on to it and would otherwise
  // count them twice.
  totalQueries_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

Result<DnsResponse> DnsEngine::Resolve(const Ctx& ctx, DnsBytes query) {
  totalQueries_.fetch_add(1, std::memory_order_relaxed);
  auto parsed = parseQuery(query);
  if (!parsed.ok()) {
    // A query with the wrong counts or flags is refused before it is counted as an error.
    if (query.size() >= kDnsHeaderSize && query.size() <= 65535 && (query[2] & kDnsQRBit) == 0 &&
        ReadUint16(query, 4) == 1) {
      errorCount_.fetch_add(1, std::memory_order_relaxed);
    }
    return parsed.error();
  }
  const ParsedQuery& q = *parsed;
  DnsResponse cached;
  if (answerFromCache(q, query, cached, true)) return cached;

  const Decision decision = policyDecisionDetails(q.name);
  Logf(logger_, "DNS dispatch: name=%s group=%s source=%s mode=%s", q.name,
       decision.group.empty() ? std::string("auto") : decision.group, decision.source, "query");
  // Answered here without an upstream and without a cache entry.
  if (decision.group == "block") return buildNXDomain(query, q.id);
  auto answer = lookup(ctx, decision, q.key, q.name, query);
  if (!answer.ok()) {
    errorCount_.fetch_add(1, std::memory_order_relaxed);
    // The client gets a SERVFAIL message rather than an error, and the failure shows only in the
    // error counter and the log.
    return buildServFail(query, q.id);
  }
  return WithID(answer->response, q.id);
}

Result<DnsEngine::Answer> DnsEngine::lookup(const Ctx& ctx, const Decision& decision, const std::string& key,
                                            const std::string& name, DnsBytes query) {
  auto answer = decision.group.empty() ? queryBothGroups(ctx, query, name) : queryGroup(ctx, decision.group, query);
  if (!answer.ok()) return answer;
  if (answer->group == "cn") cnHits_.fetch_add(1, std::memory_order_relaxed);
  if (answer->group == "global") globalHits_.fetch_add(1, std::memory_order_relaxed);
  auto ips = extractAnswerIPs(answer->response);
  // The 300 stands in when no addresses can be extracted. With rcode 0 such an answer is also
  // marked negative below, so the cache gives it 60 s anyway.
  const uint32_t ttl = ips.ok() ? ips->minTTL : 300;
  const int rcode = getRCode(answer->response);
  // A successful answer without any address counts as negative too, not just NXDOMAIN.
  const bool negative = rcode == kRCodeNXDomain || (rcode == 0 && (!ips.ok() || ips->ips.empty()));
  cachePolicyResponse(decision.generation, key, answer->response, ttl, negative, answer->group);
  return answer;
}

void DnsEngine::cachePolicyResponse(uint64_t generation, const std::string& key, const DnsResponse& response,
                                    uint32_t ttl, bool negative, const std::string& group) {
  if (!Usable(response)) return;  // short, truncated or failed answers never enter the cache
  // Held across the check and the Put, so a rule change cannot slip in between. If a query starts
  // at generation 4 and the rules move to 5, its answer still goes to the client but is not
  // stored.
  std::shared_lock lock(policyMu_);
  if (policyGeneration_ != generation) return;
  cache_->Put(key, response, ttl, negative, group);
}

// Asks every server of the group at once. The first reply with rcode 0 and at least one answer
// record wins; an NXDOMAIN or an empty reply is only kept as a fallback. With replies NXDOMAIN,
// error, then one address, the third is returned.
Result<DnsEngine::Answer> DnsEngine::queryGroup(const Ctx& parent, const std::string& group, DnsBytes query) {
  auto servers = pool_->GetServers(group);
  if (servers.empty()) return Errorf("no servers in group %s", group);
  Ctx ctx = Context::WithTimeout(parent, kRaceTimeout);
  auto results = std::make_shared<ResultQueue<RaceResult>>();
  // The losing tasks may still run after this call returns, when the caller's query bytes may be
  // gone, so they share a copy.
  auto queryCopy = std::make_shared<const std::vector<uint8_t>>(query.begin(), query.end());
  std::string name;
  if (logger_) {
    auto q = parseDnsQuestion(query);
    if (q.ok()) name = AsciiLower(q->question.Name);
  }
  for (const auto& server : servers) {
    Logf(logger_, "DNS upstream start: name=%s group=%s upstream=%s", name, group, server->Addr());
    // The task owns what it touches, so it may finish after the race has ended; it lets
    // go of all of it before it counts itself out, so the engine's destructor, which
    // waits for that count, is the last to release the pool.
    {
      // Counted before the task is handed over, so the destructor cannot see zero while a task is
      // about to start.
      std::lock_guard lock(prefetchMu_);
      ++raceTasks_;
    }
    workers_.Run([this, pool = pool_, server = server, ctx, results, queryCopy]() mutable {
      {
        UpstreamQueryResult r = pool->Query(ctx, *server, *queryCopy);
        results->Post(RaceResult{std::move(r.response), r.rtt, r.err});
      }
      pool.reset();
      server.reset();
      ctx.reset();
      results.reset();
      queryCopy.reset();
      // Notifying under the lock keeps the engine alive until the notify has finished, as the
      // destructor's wait needs the same mutex to return.
      std::lock_guard lock(prefetchMu_);
      --raceTasks_;
      prefetchDone_.notify_all();
    });
  }
  Error last;
  std::optional<DnsResponse> fallback;
  // Each task posts exactly one result, so one take per server is enough.
  for (size_t i = 0; i < servers.size(); ++i) {
    std::optional<RaceResult> taken = results->TakeWithin(ctx);
    if (!taken) {
      // Running out of time ends the loop but does not discard a fallback already held.
      last = ctx->Err();
      break;
    }
    RaceResult& r = *taken;
    if (r.err) {
      last = r.err;
      continue;
    }
    if (!Usable(r.response)) {
      last = Errorf("upstream returned unusable DNS answer (rcode=%d, truncated=%t)", getRCode(r.response),
                    IsTruncated(r.response));
      continue;
    }
    // Offset 6 is the header's answer count.
    if (getRCode(r.response) == 0 && ReadUint16(r.response, 6) > 0) {
      // Tells the losers to stop. Their late results land in the shared queue, which lives until
      // the last task lets go of it.
      ctx->Cancel();
      return Answer{std::move(r.response), group};
    }
    if (!fallback) fallback = std::move(r.response);
  }
  ctx->Cancel();
  if (fallback) return Answer{std::move(*fallback), group};
  return Errorf("all upstreams in group %s failed: %v", group, last);
}

Result<DnsEngine::Answer> DnsEngine::queryBothGroups(const Ctx& parent, DnsBytes query, const std::string& name) {
  Ctx ctx = Context::WithTimeout(parent, kRaceTimeout);
  // Records a failure in the result instead of returning it, so arbitrate sees both groups even
  // when one failed.
  auto race = [&](const std::string& group) {
    groupResult out;
    out.group = group;
    const Clock::time_point start = Clock::now();
    auto answer = queryGroup(ctx, group, query);
    out.rtt = Clock::now() - start;
    if (!answer.ok()) {
      out.err = answer.error();
      return out;
    }
    out.response = std::move(answer->response);
    // If extraction fails, the response is kept with no addresses and a TTL of 0.
    if (auto ips = extractAnswerIPs(out.response); ips.ok()) {
      out.ips = std::move(ips->ips);
      out.ttl = ips->minTTL;
    }
    return out;
  };
  // The cn race runs on a worker; this thread runs the global race and then waits.
  struct CnSlot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    groupResult result;
  } slot;
  // The task refers to this call's stack, so the function must not return before `done` is set. It
  // notifies with the mutex held so that `slot` cannot go away during the notify.
  workers_.Run([&] {
    groupResult r = race("cn");
    std::lock_guard lock(slot.mu);
    slot.result = std::move(r);
    slot.done = true;
    slot.cv.notify_one();
  });
  groupResult global = race("global");
  std::unique_lock lock(slot.mu);
  slot.cv.wait(lock, [&] { return slot.done; });
  return arbitrate(name, slot.result, global);
}

// Allows one refresh per key. With four running, a fifth key is dropped, and a later hit on it may
// try again.
void DnsEngine::startPrefetch(const std::string& name, uint16_t qtype, uint16_t qclass, DnsBytes query) {
  const std::string key = CacheKey(name, qtype, qclass);
  {
    std::lock_guard lock(prefetchMu_);
    if (prefetching_.count(key) != 0 || prefetchSlots_ >= kPrefetchSlots) return;  // skipped, not queued
    prefetching_.insert(key);
    ++prefetchSlots_;
  }
  // Takes its own copy of the query, since the refresh outlives the request that triggered it.
  workers_.Run([this, key, name, qtype, qclass, copy = std::vector<uint8_t>(query.begin(), query.end())] {
    prefetch(name, qtype, qclass, copy);
    std::lock_guard lock(prefetchMu_);
    prefetching_.erase(key);
    --prefetchSlots_;
    prefetchDone_.notify_all();
  });
}

// Not counted in prefetchSlots_, so the destructor does not wait for it; the caller must keep the
// engine alive until it returns.
void DnsEngine::Prefetch(std::string_view name, uint16_t qtype, uint16_t qclass, DnsBytes query) {
  prefetch(AsciiLower(name), qtype, qclass, std::vector<uint8_t>(query.begin(), query.end()));
}

// Goes straight to lookup without reading the cache, so a fresh answer replaces the entry. A
// failure is ignored and the old entry serves until it expires.
void DnsEngine::prefetch(const std::string& name, uint16_t qtype, uint16_t qclass, const std::vector<uint8_t>& query) {
  Ctx ctx = Context::WithTimeout(lifetime_, kPrefetchTimeout);
  const Decision decision = policyDecisionDetails(name);
  Logf(logger_, "DNS dispatch: name=%s group=%s source=%s mode=%s", name,
       decision.group.empty() ? std::string("auto") : decision.group, decision.source, "prefetch");
  if (decision.group == "block") return;
  (void)lookup(ctx, decision, CacheKey(name, qtype, qclass), name, query);
}

// Loads each counter separately, so under load the figures need not match one instant. The group
// counters also include refreshes, which TotalQueries does not.
DnsEngineStats DnsEngine::GetStats() const {
  DnsEngineStats s;
  s.TotalQueries = totalQueries_.load(std::memory_order_relaxed);
  s.CacheHits = cacheHitCount_.load(std::memory_order_relaxed);
  s.CnHits = cnHits_.load(std::memory_order_relaxed);
  s.GlobalHits = globalHits_.load(std::memory_order_relaxed);
  s.Errors = errorCount_.load(std::memory_order_relaxed);
  s.Poisoned = poisonCount_.load(std::memory_order_relaxed);
  const DnsCacheStats c = cache_->Stats();
  s.CacheSize = c.entries;
  s.CacheMisses = c.misses;
  s.CacheEvict = c.evictions;
  return s;
}

std::string PrintEngineStats(const DnsEngine& engine) {
  static std::mutex printMu;
  std::lock_guard lock(printMu);
  const DnsEngineStats s = engine.GetStats();
  // Avoids dividing by zero before the first query; 3 hits in 8 queries give 37.5.
  const double rate = s.TotalQueries == 0 ? 0.0 : static_cast<double>(s.CacheHits) * 100.0 / static_cast<double>(s.TotalQueries);
  return Sprintf("DNS Engine Stats: queries=%d cache_hit=%d(%.1f%%) cn=%d global=%d errors=%d poisoned=%d cache_size=%d",
                 s.TotalQueries, s.CacheHits, rate, s.CnHits, s.GlobalHits, s.Errors, s.Poisoned, s.CacheSize);
}

}  // namespace velora::dnspolicy
