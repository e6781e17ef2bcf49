/*
 * Runs one rules download on a worker thread and hands its result to a single claimer. The worker
 * loads without the lock, then stores rules or error and sets the done flag under it. A claim
 * takes the one-time flag, compares configurations, waits, and joins the worker on its way out.
 */
#include "desktop/dns/dns_policy_prefetch.h"

namespace velora {

DnsProxyConfig cloneDNSPolicyPrefetchConfig(const DnsProxyConfig& section) {
  DnsProxyConfig copy = section;  // vectors copy their elements
  // A kept link would make the copy a co-owner of the section's current prefetch and hold it
  // alive.
  copy.policyPrefetch.reset();
  return copy;
}

dnsPolicyPrefetch::dnsPolicyPrefetch(DnsProxyConfig copy, Ctx ctx) : config_(std::move(copy)), ctx_(std::move(ctx)) {}

std::shared_ptr<dnsPolicyPrefetch> dnsPolicyPrefetch::Start(const Ctx& parent, const DnsProxyConfig& section,
                                                            RemotePolicyLoader load) {
  std::shared_ptr<dnsPolicyPrefetch> prefetch(
      new dnsPolicyPrefetch(cloneDNSPolicyPrefetchConfig(section), Context::WithCancel(parent)));
  // The worker holds the record by plain pointer: the record joins it before it goes.
  dnsPolicyPrefetch* self = prefetch.get();
  self->worker_ = std::thread([self, load = std::move(load)] {
    // Loading happens outside mu_, so done() and a waiting claim are not blocked for the length of
    // the download.
    Result<std::vector<dnspolicy::DnsPolicy>> rules = load(self->ctx_, self->config_);
    std::lock_guard<std::mutex> lock(self->mu_);
    if (rules.ok()) {
      self->policies_ = std::move(*rules);
    } else {
      self->err_ = rules.error();
    }
    self->done_ = true;
    self->cv_.notify_all();
  });
  return prefetch;
}

dnsPolicyPrefetch::~dnsPolicyPrefetch() { cancelAndJoin(); }

bool dnsPolicyPrefetch::done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

void dnsPolicyPrefetch::cancelAndJoin() {
  ctx_->Cancel();
  // A thread may be joined only once; concurrent callers wait here until that join is over.
  std::call_once(joined_, [this] {
    if (worker_.joinable()) worker_.join();
  });
}

bool dnsPolicyPrefetch::matches(const DnsProxyConfig& s) const {
  const DnsProxyConfig& c = config_;
  return s.Enabled == c.Enabled && s.strictFullTunnel == c.strictFullTunnel && s.PoliciesURL == c.PoliciesURL &&
         s.DefaultGroup == c.DefaultGroup && s.physicalBindIPv6 == c.physicalBindIPv6 &&
         s.policyFetchBindAddr == c.policyFetchBindAddr && s.policyFetchHost == c.policyFetchHost &&
         s.policyFetchIPs == c.policyFetchIPs && s.Policies == c.Policies &&
         s.LocalUpstreams == c.LocalUpstreams && s.CnUpstreams == c.CnUpstreams &&
         s.RemoteUpstreams == c.RemoteUpstreams && s.GlobalUpstreams == c.GlobalUpstreams;
}

Result<std::vector<dnspolicy::DnsPolicy>> dnsPolicyPrefetch::claim(const Ctx& ctx, const DnsProxyConfig& section) {
  bool expected = false;
  // Comes before the comparison, so a claim with the wrong configuration uses the prefetch up as
  // well.
  if (!claimed_.compare_exchange_strong(expected, true)) {
    return Error::New("required DNS policy prefetch has already been consumed");
  }
  struct Join {
    dnsPolicyPrefetch* p;
    ~Join() { p->cancelAndJoin(); }
  } join{this};
  if (!matches(section)) return Error::New("required DNS policy prefetch belongs to a different session configuration");
  {
    // The caller's context ending wakes the wait (registered outside the lock: a context
    // that has already ended runs the callback at once).
    ScopedOnDone wake(ctx, [this] {
      std::lock_guard<std::mutex> inner(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_ || ctx->Done(); });
  }
  if (Error err = ctx->Err()) return err;
  // Declared after `join`, hence released before it joins. Otherwise a worker still waiting for
  // mu_ could never finish.
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = ctx_->Err()) return err;
  if (err_) return err_;
  return policies_;
}

}  // namespace velora
